// A small CANopen master for tests and benchmarks, a member of a hub bus: NMT commands, SYNC, and
// an SDO client (expedited, segmented and block transfers, the latter with their CRC) written
// from CiA 301. It waits for the answers of one node and passes over every other frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "support/can_hub.hpp"

namespace testsupport {

enum class NmtCommand : std::uint8_t {
  Start = 0x01,
  Stop = 0x02,
  EnterPreOperational = 0x80,
  ResetNode = 0x81,
  ResetCommunication = 0x82,
};

// How an SDO transfer failed: the server's abort code, or (code 0) what went wrong on the
// client's side, such as no answer in time or an answer that fits no step.
struct SdoFailure {
  std::uint32_t abort_code = 0;
  std::string what;
  bool operator==(const SdoFailure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SdoFailure& failure);

template <class T>
using SdoResult = std::variant<T, SdoFailure>;
struct SdoDone {
  bool operator==(const SdoDone&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

class CanopenMaster {
 public:
  // Talks on `peer` to the SDO server of `node` (requests on 0x600 + node, answers on 0x580 +
  // node); each answer is awaited for at most `timeout`.
  CanopenMaster(CanPeer& peer, std::uint8_t node,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
      : peer_(peer), node_(node), timeout_(timeout) {}

  void nmt(NmtCommand command, std::uint8_t node);
  void sync();

  // Expedited upload, or segmented when the server starts one.
  SdoResult<Bytes> upload(std::uint16_t index, std::uint8_t subindex);
  // Expedited for up to 4 bytes, else segmented with the size indicated.
  SdoResult<SdoDone> download(std::uint16_t index, std::uint8_t subindex, const Bytes& value);
  // Segmented always, the size indicated or not.
  SdoResult<SdoDone> download_segmented(std::uint16_t index, std::uint8_t subindex,
                                        const Bytes& value, bool indicate_size = true);
  SdoResult<Bytes> block_upload(std::uint16_t index, std::uint8_t subindex,
                                std::uint8_t block_size = 127, bool crc = true);
  SdoResult<SdoDone> block_download(std::uint16_t index, std::uint8_t subindex, const Bytes& value,
                                    bool crc = true);

  // One request of 8 bytes, and the next answer of the node (nothing when none comes in time).
  std::optional<RawCanFrame> exchange(const Bytes& request);
  void send_request(const Bytes& request);
  // The node's next SDO answer.
  std::optional<RawCanFrame> answer();
  // The same with the time the hub sent it.
  std::optional<TimedFrame> timed_answer();
  // Frames of the node that came while waiting for others (EMCY, heartbeats, PDOs).
  std::vector<RawCanFrame> take_passed_over() { return std::exchange(passed_over_, {}); }

 private:
  CanPeer& peer_;
  std::uint8_t node_;
  std::chrono::milliseconds timeout_;
  std::vector<RawCanFrame> passed_over_;
};

// CRC-16/XMODEM of `bytes` (through Boost.CRC).
std::uint16_t block_crc(const Bytes& bytes);

}  // namespace testsupport
