// The SDO server's protocol fed any sequence of requests, dictionary outcomes and timeouts: it
// never crashes, each call answers at most one sub-block of 8-byte frames, a dictionary request
// is always one the server waits for, and a timeout or a client abort always brings it back to
// idle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "canopen-core/sdo_server.hpp"

namespace {

// Reads the input byte by byte; zeros once it is used up.
struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool done() const { return at >= bytes.size(); }
  std::uint8_t next() { return done() ? 0 : bytes[at++]; }
};

void check(const canopen::SdoServer& server, const std::vector<canopen::SdoPayload>& answers) {
  if (answers.size() > canopen::kSdoMaxBlockSize + 1) std::abort();
  (void)server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace canopen;
  Input input{{data, size}};
  SdoServer server;
  std::vector<SdoPayload> answers;
  std::vector<std::uint8_t> value;
  while (!input.done()) {
    answers.clear();
    const std::uint8_t op = input.next();
    if ((op & 0x0F) == 0x0F) {
      server.on_timeout(answers);
      if (server.state() != SdoTransferState::Idle) std::abort();
      check(server, answers);
      continue;
    }
    std::vector<std::uint8_t> frame(op % 9);
    for (auto& byte : frame) byte = input.next();
    const SdoAction action = server.on_request(frame, answers);
    check(server, answers);
    if (std::holds_alternative<SdoRead>(action) || std::holds_alternative<SdoWrite>(action)) {
      if (!server.awaiting_dictionary()) std::abort();
    } else if (server.awaiting_dictionary()) {
      std::abort();
    }
    if (std::holds_alternative<SdoClientAbort>(action) && server.state() != SdoTransferState::Idle)
      std::abort();
    const std::uint8_t outcome = input.next();
    if (std::holds_alternative<SdoRead>(action)) {
      value.resize((outcome & 0x80) != 0 ? input.next() * 16u + input.next() : outcome & 0x1F);
      for (auto& byte : value) byte = input.next();
      if ((outcome & 0x40) != 0)
        server.on_read(common::fail(std::uint32_t{0x06020000}), answers);
      else
        server.on_read(std::span<const std::uint8_t>(value), answers);
    } else if (const auto* write = std::get_if<SdoWrite>(&action)) {
      if (write->data.size() > kSdoDownloadLimit) std::abort();
      if ((outcome & 0x40) != 0)
        server.on_write(common::fail(std::uint32_t{0x06010002}), answers);
      else
        server.on_write({}, answers);
    }
    if (server.awaiting_dictionary()) std::abort();
    check(server, answers);
  }
  // However it stands, a client abort ends the transfer.
  answers.clear();
  const std::vector<std::uint8_t> abort_frame{0x80, 0, 0, 0, 0, 0, 0, 0};
  (void)server.on_request(abort_frame, answers);
  if (server.state() != SdoTransferState::Idle || !answers.empty()) std::abort();
  return 0;
}
