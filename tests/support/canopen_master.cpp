/*
 * Implements NMT and SYNC sending and an SDO client over one CanPeer. Every request goes out
 * through send_request on 0x600 + node. Every answer comes from timed_answer, which waits for
 * 0x580 + node and keeps other frames in passed_over_ until take_passed_over. Each transfer is a
 * fixed sequence of requests and answers. check turns a missing, short, aborting or unexpected
 * answer into an SdoFailure, and the first failure ends the transfer without sending an abort.
 */
#include "support/canopen_master.hpp"

#include <boost/crc.hpp>

#include <algorithm>
#include <ostream>

namespace testsupport {

namespace {

// Caps passed_over_ so a busy bus cannot grow it without bound; frames past the cap are dropped.
constexpr std::size_t kPassedOverLimit = 4096;

// Reads four data bytes little-endian starting at `at`, so `at` must be at most 4.
std::uint32_t u32(const std::array<std::uint8_t, 8>& data, std::size_t at) {
  return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
         std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
}

// Builds the initiate layout: command, index low byte then high byte, subindex, then four value
// bytes little-endian. For index 0x1018 and subindex 2 with command 0x40 this gives 40 18 10 02 00
// 00 00 00.
Bytes with_object(std::uint8_t command, std::uint16_t index, std::uint8_t subindex,
                  std::uint32_t value = 0) {
  return {command,
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          subindex,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

SdoFailure client_failure(std::string what) {
  return SdoFailure{0, std::move(what)};
}

// The failure an answer stands for: the server's abort, no answer, or an answer that is not
// `expected` (checked on the bits of `mask`).
std::optional<SdoFailure> check(const std::optional<RawCanFrame>& answer, std::uint8_t mask,
                                std::uint8_t expected, const char* step) {
  if (!answer) return client_failure(std::string("no answer to ") + step);
  if (answer->len != 8) return client_failure(std::string("short answer to ") + step);
  // The abort byte is tested before the mask, because 0x80 would otherwise count as an unexpected
  // answer; the abort code comes from bytes 4-7.
  if (answer->data[0] == 0x80) return SdoFailure{u32(answer->data, 4), "aborted"};
  if ((answer->data[0] & mask) != expected)
    return client_failure(std::string("unexpected answer to ") + step);
  return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SdoFailure& failure) {
  return out << "SdoFailure{0x" << std::hex << failure.abort_code << std::dec << ", "
             << failure.what << "}";
}

std::uint16_t block_crc(const Bytes& bytes) {
  // Computes a 16-bit CRC with polynomial 0x1021, initial value 0, no reflection and no final XOR.
  boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

void CanopenMaster::nmt(NmtCommand command, std::uint8_t node) {
  peer_.send(RawCanFrame::make(0x000, {static_cast<std::uint8_t>(command), node}));
}

void CanopenMaster::sync() {
  peer_.send(RawCanFrame::make(0x080, {}));
}

void CanopenMaster::send_request(const Bytes& request) {
  RawCanFrame frame;
  frame.can_id = 0x600u + node_;
  frame.len = static_cast<std::uint8_t>(std::min<std::size_t>(request.size(), 8));
  std::copy_n(request.begin(), frame.len, frame.data.begin());
  peer_.send(frame);
}

std::optional<RawCanFrame> CanopenMaster::answer() {
  auto timed = timed_answer();
  if (!timed) return std::nullopt;
  return timed->frame;
}

std::optional<TimedFrame> CanopenMaster::timed_answer() {
  // The deadline is fixed once and the time left is recomputed on every pass, so frames from other
  // senders cannot stretch the wait past timeout_. Example for node 5: only 0x585 returns, while a
  // frame on 0x185 is stored and the wait goes on.
  const auto end = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto timed = peer_.recv_timed(left);
    if (!timed) return std::nullopt;
    if (timed->frame.can_id == 0x580u + node_) return timed;
    if (passed_over_.size() < kPassedOverLimit) passed_over_.push_back(timed->frame);
  }
}

std::optional<RawCanFrame> CanopenMaster::exchange(const Bytes& request) {
  send_request(request);
  return answer();
}

SdoResult<Bytes> CanopenMaster::upload(std::uint16_t index, std::uint8_t subindex) {
  const auto initiate = exchange(with_object(0x40, index, subindex));
  if (auto failure = check(initiate, 0xE0, 0x40, "upload initiate")) return *failure;
  const std::uint8_t command = initiate->data[0];
  if ((command & 0x02) != 0) {  // expedited
    // Bit 1 marks an expedited answer. When bit 0 is also set, bits 2-3 count the unused trailing
    // bytes: 0x4B has 2 unused, so bytes 4-5 are the value. Without bit 0, all four bytes are
    // taken.
    const std::size_t size = (command & 0x01) != 0 ? 4 - ((command >> 2) & 3) : 4;
    return Bytes(initiate->data.begin() + 4, initiate->data.begin() + 4 + size);
  }
  const bool sized = (command & 0x01) != 0;
  const std::uint32_t size = u32(initiate->data, 4);
  Bytes value;
  std::uint8_t toggle = 0;
  for (;;) {
    // The toggle bit 0x10 starts clear and flips after each accepted segment, and the server must
    // echo it.
    const auto segment = exchange({static_cast<std::uint8_t>(0x60 | toggle), 0, 0, 0, 0, 0, 0, 0});
    if (auto failure = check(segment, 0xE0, 0x00, "upload segment")) return *failure;
    if ((segment->data[0] & 0x10) != toggle) return client_failure("toggle not alternated");
    // Bits 1-3 count the unused bytes out of seven, and bit 0 marks the last segment: answer 0x05
    // has 2 unused, so 5 bytes are taken and the loop ends.
    const std::size_t length = 7 - ((segment->data[0] >> 1) & 7);
    value.insert(value.end(), segment->data.begin() + 1, segment->data.begin() + 1 + length);
    toggle ^= 0x10;
    if ((segment->data[0] & 0x01) != 0) break;
  }
  if (sized && value.size() != size) return client_failure("size differs from the indicated");
  return value;
}

SdoResult<SdoDone> CanopenMaster::download(std::uint16_t index, std::uint8_t subindex,
                                           const Bytes& value) {
  // Empty values go segmented too, because an expedited request carries one to four bytes.
  if (value.size() > 4 || value.empty()) return download_segmented(index, subindex, value);
  // Bits 2-3 carry the unused byte count: a 2-byte value gives 0x23 | 0x08 = 0x2B.
  Bytes request =
      with_object(static_cast<std::uint8_t>(0x23 | (4 - value.size()) << 2), index, subindex);
  std::copy(value.begin(), value.end(), request.begin() + 4);
  const auto answer = exchange(request);
  if (auto failure = check(answer, 0xFF, 0x60, "expedited download")) return *failure;
  return SdoDone{};
}

SdoResult<SdoDone> CanopenMaster::download_segmented(std::uint16_t index, std::uint8_t subindex,
                                                     const Bytes& value, bool indicate_size) {
  const auto initiate =
      exchange(with_object(indicate_size ? 0x21 : 0x20, index, subindex,
                           indicate_size ? static_cast<std::uint32_t>(value.size()) : 0));
  if (auto failure = check(initiate, 0xFF, 0x60, "download initiate")) return *failure;
  std::uint8_t toggle = 0;
  std::size_t offset = 0;
  // A do-while, so an empty value still sends one segment: length 0 gives command 0x0F, with seven
  // unused bytes and the last flag set.
  do {
    const std::size_t length = std::min<std::size_t>(value.size() - offset, 7);
    const bool last = offset + length == value.size();
    Bytes segment(8, 0);
    // Example for 10 bytes: the first segment is 0x00 carrying 7 bytes; the second is 0x10 | 4 <<
    // 1 | 1 = 0x19 carrying 3 bytes. The answers must be exactly 0x20 and then 0x30.
    segment[0] = static_cast<std::uint8_t>(toggle | (7 - length) << 1 | (last ? 1 : 0));
    std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), length, segment.begin() + 1);
    offset += length;
    const auto answer = exchange(segment);
    if (auto failure =
            check(answer, 0xFF, static_cast<std::uint8_t>(0x20 | toggle), "download segment"))
      return *failure;
    toggle ^= 0x10;
  } while (offset < value.size());
  return SdoDone{};
}

SdoResult<Bytes> CanopenMaster::block_upload(std::uint16_t index, std::uint8_t subindex,
                                             std::uint8_t block_size, bool crc) {
  // Byte 4 offers the block size, and 0xA4 differs from 0xA0 only in asking for a CRC.
  Bytes request = with_object(crc ? 0xA4 : 0xA0, index, subindex);
  request[4] = block_size;
  const auto initiate = exchange(request);
  if (auto failure = check(initiate, 0xE1, 0xC0, "block upload initiate")) return *failure;
  const bool server_crc = (initiate->data[0] & 0x04) != 0;
  const bool sized = (initiate->data[0] & 0x02) != 0;
  const std::uint32_t size = u32(initiate->data, 4);

  Bytes value;
  // 0xA3 starts the data; after it, the segments of a sub-block arrive with no further request.
  send_request({0xA3, 0, 0, 0, 0, 0, 0, 0});
  for (;;) {
    // One sub-block: segments 1, 2, ... up to the block size or the last one.
    std::uint8_t received = 0;
    bool last = false;
    while (received < block_size && !last) {
      const auto segment = answer();
      if (!segment) return client_failure("no block upload segment");
      if (segment->data[0] == 0x80 && segment->len == 8)
        return SdoFailure{u32(segment->data, 4), "aborted"};
      // Segments must carry sequence numbers 1, 2, ... in bits 0-6, with bit 7 on the last one.
      // All seven bytes of each segment are kept, and the surplus is cut once the end frame names
      // it.
      if ((segment->data[0] & 0x7F) != received + 1)
        return client_failure("block segment out of sequence");
      ++received;
      last = (segment->data[0] & 0x80) != 0;
      value.insert(value.end(), segment->data.begin() + 1, segment->data.end());
    }
    // The acknowledgement gives the count received and offers the same block size again; without
    // the last flag, another sub-block follows.
    send_request({0xA2, received, block_size, 0, 0, 0, 0, 0});
    if (!last) continue;
    const auto end = answer();
    if (auto failure = check(end, 0xE3, 0xC1, "block upload end")) return *failure;
    // Example: 10 bytes arrive as two segments, giving 14 bytes here; the end frame says 4 unused,
    // which leaves 10.
    const std::size_t unused = (end->data[0] >> 2) & 7;
    if (unused > value.size()) return client_failure("more unused bytes than received");
    value.resize(value.size() - unused);
    if (crc && server_crc && (end->data[1] | end->data[2] << 8) != block_crc(value))
      return client_failure("CRC mismatch");
    break;
  }
  // 0xA1 closes the transfer, and no answer to it is awaited.
  send_request({0xA1, 0, 0, 0, 0, 0, 0, 0});
  if (sized && value.size() != size) return client_failure("size differs from the indicated");
  return value;
}

SdoResult<SdoDone> CanopenMaster::block_download(std::uint16_t index, std::uint8_t subindex,
                                                 const Bytes& value, bool crc) {
  const auto initiate = exchange(
      with_object(crc ? 0xC6 : 0xC2, index, subindex, static_cast<std::uint32_t>(value.size())));
  if (auto failure = check(initiate, 0xE3, 0xA0, "block download initiate")) return *failure;
  std::uint8_t block_size = initiate->data[4];
  // The server sets the block size in byte 4, which must lie in 1..127.
  if (block_size == 0 || block_size > 127) return client_failure("bad block size");

  std::size_t offset = 0;  // first byte of the current sub-block
  for (;;) {
    std::uint8_t sequence = 0;
    std::size_t at = offset;
    bool last = false;
    std::optional<RawCanFrame> acknowledgement;
    while (sequence < block_size && !last) {
      ++sequence;
      const std::size_t length = std::min<std::size_t>(value.size() - at, 7);
      last = at + length == value.size();
      Bytes segment(8, 0);
      segment[0] = static_cast<std::uint8_t>(sequence | (last ? 0x80 : 0));
      std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), length, segment.begin() + 1);
      at += length;
      send_request(segment);
    }
    acknowledgement = answer();
    if (auto failure = check(acknowledgement, 0xE3, 0xA2, "block download sub-block"))
      return *failure;
    // Byte 1 is the last sequence number the server accepted, and byte 2 is the block size for the
    // next sub-block.
    const std::uint8_t acknowledged = acknowledgement->data[1];
    block_size = acknowledgement->data[2];
    if (acknowledged > sequence) return client_failure("acknowledged unsent segments");
    // The next sub-block restarts after the acknowledged segments, so the rest are sent again.
    // Example for 20 bytes: segments 7, 7 and 6 go out as sequences 1, 2 and 0x83. An
    // acknowledgement of 3 ends the loop; 2 resends the last 6 bytes as sequence 1.
    offset = std::min(offset + std::size_t{7} * acknowledged, value.size());
    if (acknowledged == sequence && last) break;
    if (block_size == 0 || block_size > 127) return client_failure("bad block size");
  }
  // Counts the unused bytes of the last segment: 20 bytes leaves 20 % 7 = 6 in it, so 1 is unused;
  // 14 gives 0; an empty value sent one empty segment, so 7.
  const auto unused = static_cast<std::uint8_t>(value.empty() ? 7 : (7 - value.size() % 7) % 7);
  const std::uint16_t checksum = crc ? block_crc(value) : 0;
  const auto end =
      exchange({static_cast<std::uint8_t>(0xC1 | unused << 2), static_cast<std::uint8_t>(checksum),
                static_cast<std::uint8_t>(checksum >> 8), 0, 0, 0, 0, 0});
  if (auto failure = check(end, 0xE3, 0xA1, "block download end")) return *failure;
  return SdoDone{};
}

}  // namespace testsupport
