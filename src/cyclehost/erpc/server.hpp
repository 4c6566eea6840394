// The eRPC server: one client connection at a time on a bound listener, frames checked and
// dispatched to the method table of one service, replies sent for invocations. Protocol errors
// are logged and the connection stays; a closed peer, an empty frame or a system error of the
// connection ends it, and so does a client that holds the port without using it: one whose frame
// does not arrive whole in time, or one idle while another client waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// How long a connection may hold the port without using it. Only a frame that passed its checks
// is use: bytes that make no such frame (trickled, noise, frames failing their CRC) are not.
struct ConnectionLimits {
  // A frame not whole this long after its first byte: the client is gone, broken, or trickling
  // its bytes to hold the port.
  std::chrono::milliseconds whole_frame{std::chrono::seconds(10)};
  // No frame for this long, while another client waits to be served. An IDE that keeps its
  // connection open between polls stays served as long as nobody else waits.
  std::chrono::milliseconds idle_while_others_wait{std::chrono::seconds(60)};
};

// What a connection waits for besides its own socket.
struct ConnectionWaits {
  int stop_fd = -1;   // readable: the server stops; the connection ends at once
  int listener = -1;  // readable: another client waits to be accepted
  ConnectionLimits limits;
};

// Starts a reply body in `codec`: the reply header for `method` of `service` with `sequence`.
void begin_reply(Codec& codec, std::uint8_t service, std::uint8_t method, std::uint32_t sequence);

// What became of one received body.
enum class Outcome : std::uint8_t { Reply, NoReply };

// Checks the message header of `codec`'s body and runs its method; errors are logged. Reply
// leaves the reply body in the codec.
Outcome dispatch(const Service& service, Codec& codec) noexcept;

// Serves one connected socket until it ends, then shuts it down and closes it.
void serve_connection(int fd, const Service& service, const ConnectionWaits& waits = {}) noexcept;

// Sets the options of an accepted connection: keep-alive probes (idle 30 s, every 5 s, 4 probes)
// so that a vanished peer is noticed, and no send delay.
void tune_connection(int fd) noexcept;

// Accepts one client at a time on a listener and serves it, until stopped.
class Server {
 public:
  // Takes over `listener` (closed with the server).
  Server(int listener, const Service& service, ConnectionLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the loop on a thread of its own named `thread_name`; false when that thread or the
  // server's stop event could not be made.
  bool start(std::string_view thread_name) noexcept;
  // Runs the loop on the calling thread until stop().
  void run() noexcept;
  // Ends the loop and the connection it serves, and waits for the thread start() made.
  void stop() noexcept;

 private:
  int listener_;
  const Service& service_;
  ConnectionLimits limits_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace erpc
