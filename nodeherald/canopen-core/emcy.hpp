// Emergencies (EMCY) of a node: the record an emergency carries, its frame, the entry it leaves in
// the error history, the history itself, and the category of a received emergency's error code.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "canopen-core/frame.hpp"

namespace canopen {

struct EmcyRecord {
  std::uint16_t error_code = 0;
  std::uint8_t error_register = 0;
  std::array<std::uint8_t, 5> manufacturer{};

  // From the trigger value: its 8 little-endian bytes are the frame's data in frame order.
  static EmcyRecord from_trigger(std::uint64_t trigger) noexcept;
  // The frame's 8 data bytes: error code (little-endian), error register, 5 bytes.
  std::array<std::uint8_t, 8> payload() const noexcept;
  // The history entry: error code in bits 0 to 15, manufacturer bytes 0 and 1 in bits 16 to 31.
  std::uint32_t history_entry() const noexcept;

  friend bool operator==(const EmcyRecord&, const EmcyRecord&) = default;
};

// The EMCY frame of node `node_id`: identifier 0x80 | node id, 8 data bytes.
CanFrame emcy_frame(const EmcyRecord& record, std::uint8_t node_id);

// The node's error history, newest first, at most kCapacity records.
class ErrorHistory {
 public:
  static constexpr std::size_t kCapacity = 254;

  // The newest record; the oldest goes when the history is full.
  void add(const EmcyRecord& record);
  // Removes every record equal to `record`; how many went.
  std::size_t remove(const EmcyRecord& record);
  void clear() noexcept { records_.clear(); }

  const std::deque<EmcyRecord>& records() const noexcept { return records_; }
  std::size_t size() const noexcept { return records_.size(); }

 private:
  std::deque<EmcyRecord> records_;
};

// The category of an error code, 0 to 31, by the code's range.
std::uint8_t emcy_category(std::uint16_t error_code) noexcept;
// The text logged for an emergency of that category.
std::string_view emcy_category_text(std::uint8_t category) noexcept;
// The log line of a received EMCY frame; nothing for a frame of fewer than 3 data bytes.
std::string received_emcy_text(const CanFrame& frame);

}  // namespace canopen
