/*
 * Packs EMCY records from a 64-bit trigger value into the eight-byte payload, the 32-bit history
 * word and a frame. It keeps a bounded, newest-first error history and describes received EMCY
 * frames with text chosen by code range. emcy_category finds the range by binary search over an
 * ascending table, and emcy_category_text turns the resulting index back into text.
 * received_emcy_text chains the two after reading the code from a frame.
 */
#include "canopen-core/emcy.hpp"

#include <algorithm>

namespace canopen {

EmcyRecord EmcyRecord::from_trigger(std::uint64_t trigger) noexcept {
  EmcyRecord record;
  // Bits 0–15 give the error code, bits 16–23 the register, and each following byte one
  // manufacturer byte. For example, 0x05018130 gives code 0x8130, register 0x01 and
  // manufacturer[0] 0x05.
  record.error_code = static_cast<std::uint16_t>(trigger);
  record.error_register = static_cast<std::uint8_t>(trigger >> 16);
  for (std::size_t i = 0; i < record.manufacturer.size(); ++i)
    record.manufacturer[i] = static_cast<std::uint8_t>(trigger >> (24 + 8 * i));
  return record;
}

std::array<std::uint8_t, 8> EmcyRecord::payload() const noexcept {
  // The error code comes low byte first, then the register, then the first five manufacturer
  // bytes.
  return {static_cast<std::uint8_t>(error_code),
          static_cast<std::uint8_t>(error_code >> 8),
          error_register,
          manufacturer[0],
          manufacturer[1],
          manufacturer[2],
          manufacturer[3],
          manufacturer[4]};
}

// Holds the error code in the low 16 bits with manufacturer[0] and [1] above it. The error
// register is left out.
std::uint32_t EmcyRecord::history_entry() const noexcept {
  return std::uint32_t{error_code} | std::uint32_t{manufacturer[0]} << 16 |
         std::uint32_t{manufacturer[1]} << 24;
}

// The identifier is 0x80 ORed with `node_id`, so node 5 sends on 0x85.
CanFrame emcy_frame(const EmcyRecord& record, std::uint8_t node_id) {
  const auto payload = record.payload();
  // Eight bytes always fit a frame.
  return CanFrame::make(CanBaseId::masked(0x80u | node_id), payload).value();
}

void ErrorHistory::add(const EmcyRecord& record) {
  // Newest first: at capacity, the oldest record at the back is dropped before the new one goes in
  // front.
  if (records_.size() == kCapacity) records_.pop_back();
  records_.push_front(record);
}

// Removes every record equal to `record`, not only the first, and returns how many went. It
// returns 0 when none matched.
std::size_t ErrorHistory::remove(const EmcyRecord& record) {
  return std::erase(records_, record);
}

namespace {

struct CategoryRange {
  std::uint16_t first;
  std::string_view text;
};

// The first code of each category, in order; a category runs up to the next one's first code.
constexpr std::array<CategoryRange, 32> kCategories{{
    {0x0000, "Received EMCY message indicating that error has been reset."},
    {0x1000,
     "Received EMCY message indicating that some uncategorized error has occurred on the CAN "
     "bus."},
    {0x2000,
     "Received EMCY message indicating that some uncategorized problem with current occured on "
     "the transmitting side."},
    {0x2100,
     "Received EMCY message indicating that some problem with input current occured on the "
     "transmitting side."},
    {0x2200,
     "Received EMCY message indicating that some problem with inside current occured on the "
     "transmitting side."},
    {0x2300,
     "Received EMCY message indicating that some problem with output current occured on the "
     "transmitting side."},
    {0x3000,
     "Received EMCY message indicating that some uncategorized problem with voltage occured on "
     "the transmitting side."},
    {0x3100,
     "Received EMCY message indicating that some problem with input voltage occured on the "
     "transmitting side."},
    {0x3200,
     "Received EMCY message indicating that some problem with inside voltage occured on the "
     "transmitting side."},
    {0x3300,
     "Received EMCY message indicating that some problem with output voltage occured on the "
     "transmitting side."},
    {0x4000,
     "Received EMCY message indicating that some uncategorized problem with temperature occured "
     "on the transmitting side."},
    {0x4100,
     "Received EMCY message indicating that some problem with environment temperature occured "
     "on the transmitting side."},
    {0x4200,
     "Received EMCY message indicating that some problem with device temperature occured on the "
     "transmitting side."},
    {0x5000,
     "Received EMCY message indicating that some uncategorized problem with hardware occured on "
     "the transmitting side."},
    {0x6000,
     "Received EMCY message indicating that some uncategorized problem with software occured on "
     "the transmitting side."},
    {0x6100,
     "Received EMCY message indicating that some problem with internal software occured on the "
     "transmitting side."},
    {0x6200,
     "Received EMCY message indicating that some problem with user software occured on the "
     "transmitting side."},
    {0x6300,
     "Received EMCY message indicating that some problem with dataset occured on the "
     "transmitting side."},
    {0x7000,
     "Received EMCY message indicating that some problem with expansion modules occured on the "
     "transmitting side."},
    {0x8000,
     "Received EMCY message indicating that some uncategorized problem with CAN network occured "
     "on the transmitting side."},
    {0x8100,
     "Received EMCY message indicating that some uncategorized problem with connection occured "
     "on the transmitting side."},
    {0x8110, "Received EMCY message indicating that CAN bus overloaded."},
    {0x8120, "Received EMCY message indicating that CAN bus in critical state."},
    {0x8130,
     "Received EMCY message indicating that problem occurred with network monitoring (lost "
     "Heartbeat frames)."},
    {0x8140, "Received EMCY message indicating that transmitting CAN node was restored."},
    {0x8150,
     "Received EMCY message indicating that problem with COB ID occurred in the CAN network (COB "
     "ID collision)."},
    {0x8200,
     "Received EMCY message indicating that some uncategorized problem with protocol occured in "
     "the CAN network."},
    {0x8210,
     "Received EMCY message indicating that PDO frames weren't processed at the transmitting "
     "node."},
    {0x8220,
     "Received EMCY message indicating that the length of received PDO frames was incorrect."},
    {0x9000,
     "Received EMCY message indicating that some uncategorized external problem occured on the "
     "transmitting side."},
    {0xF000,
     "Received EMCY message indicating that some uncategorized problem with additional "
     "functional occured on the transmitting side."},
    {0xFF00,
     "Received EMCY message indicating that some problem defined device's vendor occured on the "
     "transmitting side."},
}};

}  // namespace

std::uint8_t emcy_category(std::uint16_t error_code) noexcept {
  // upper_bound finds the first range starting above the code, and the row before it holds the
  // code. For example, 0x8115 lands on the 0x8120 row (22) and yields 21, the 0x8110 row.
  const auto after = std::upper_bound(
      kCategories.begin(), kCategories.end(), error_code,
      [](std::uint16_t code, const CategoryRange& range) { return code < range.first; });
  // The table starts at 0x0000, so `after` is never the first row and the result is never
  // negative. 0xFFFF gives 31, the last row.
  return static_cast<std::uint8_t>(after - kCategories.begin() - 1);
}

std::string_view emcy_category_text(std::uint8_t category) noexcept {
  // An index of 32 or more, which emcy_category never returns, gives empty text.
  return category < kCategories.size() ? kCategories[category].text : std::string_view{};
}

std::string received_emcy_text(const CanFrame& frame) {
  const auto data = frame.data();
  // Frames shorter than three bytes carry no code and register, so they give an empty string.
  if (data.size() < 3) return {};
  // Little-endian: bytes 0x30, 0x81 give code 0x8130.
  const auto code = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  // The code is printed in binary with a 0b prefix, and the register in decimal.
  return fmt::format("{} Error code - {:#010b}, error register - {}",
                     emcy_category_text(emcy_category(code)), code, data[2]);
}

}  // namespace canopen
