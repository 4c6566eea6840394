// The eRPC server: one client connection at a time on a bound listener, frames checked and
// dispatched to the method table of one service, replies sent for invocations. Protocol errors
// are logged and the connection stays; a closed peer, an empty frame or a system error of the
// connection ends it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "codec.hpp"

namespace erpc {

// A method: reads its arguments from the codec (positioned behind the message header) and, on
// success, leaves the complete reply body in the codec's buffer.
using Handler = std::function<Result<void, std::string>(Codec& codec, std::uint32_t sequence)>;

struct Service {
  std::uint8_t id = 1;
  std::mutex* mutex = nullptr;  // held around every handler call
  std::array<Handler, 256> methods;
};

// Starts a reply body in `codec`: the reply header for `method` of `service` with `sequence`.
void begin_reply(Codec& codec, std::uint8_t service, std::uint8_t method, std::uint32_t sequence);

// What became of one received body.
enum class Outcome : std::uint8_t { Reply, NoReply };

// Checks the message header of `codec`'s body and runs its method; errors are logged. Reply
// leaves the reply body in the codec.
Outcome dispatch(const Service& service, Codec& codec) noexcept;

// Serves one connected socket until it ends, then shuts it down and closes it.
void serve_connection(int fd, const Service& service) noexcept;

// The server thread's body: accepts one client at a time on `listener` for ever.
[[noreturn]] void run_erpc_server(int listener, const Service& service) noexcept;

// Sets the options of an accepted connection: keep-alive probes (idle 30 s, every 5 s, 4 probes)
// so that a vanished peer is noticed, and no send delay.
void tune_connection(int fd) noexcept;

}  // namespace erpc
