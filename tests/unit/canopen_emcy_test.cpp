// Emergencies: the trigger's bytes, the frame, the history entry and ring, the category of a
// received code; and dictionary values as CAN bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "canopen-core/emcy.hpp"

namespace {

using canopen::EmcyRecord;

TEST(Emcy, TriggerBytesAreTheFrameInOrder) {
  // The 8 little-endian bytes 30 81 11 01 02 03 04 05.
  const auto record = EmcyRecord::from_trigger(0x0504030201118130ull);
  // The code comes from bytes 0 and 1 (0x8130), the register from byte 2 (0x11) and the
  // manufacturer field from the five bytes after it.
  EXPECT_EQ(record.error_code, 0x8130);
  EXPECT_EQ(record.error_register, 0x11);
  EXPECT_EQ(record.manufacturer, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
  // The history entry keeps the code in its low 16 bits and puts the first two manufacturer bytes,
  // 01 and 02, above it as 0x0201.
  EXPECT_EQ(record.history_entry(), 0x02018130u);

  const auto frame = canopen::emcy_frame(record, 5);
  // The identifier is 0x80 plus the node number, so node 5 gives 0x80 + 5 = 0x085.
  EXPECT_EQ(frame.id().raw(), 0x085u);
  EXPECT_FALSE(frame.id().is_extended());
  EXPECT_EQ(std::vector<std::uint8_t>(frame.data().begin(), frame.data().end()),
            (std::vector<std::uint8_t>{0x30, 0x81, 0x11, 1, 2, 3, 4, 5}));
  // Codes above 0x3FFF come through whole.
  EXPECT_EQ(EmcyRecord::from_trigger(0xFF42).error_code, 0xFF42);
}

TEST(Emcy, HistoryKeepsTheNewest254AndRemovesEveryCopy) {
  canopen::ErrorHistory history;
  // Adding 256 records to a ring of kCapacity keeps the newest at the front. With 3 at the back,
  // records 1 and 2 are the ones dropped and 254 remain.
  for (std::uint64_t n = 1; n <= 256; ++n) history.add(EmcyRecord::from_trigger(n));
  EXPECT_EQ(history.size(), canopen::ErrorHistory::kCapacity);
  EXPECT_EQ(history.records().front().error_code, 256);
  EXPECT_EQ(history.records().back().error_code, 3);

  history.clear();
  const auto a = EmcyRecord::from_trigger(0x1000);
  const auto b = EmcyRecord::from_trigger(0x2000);
  history.add(a);
  history.add(b);
  history.add(a);
  // remove takes out both copies of a and returns how many it removed, which leaves only b.
  EXPECT_EQ(history.remove(a), 2u);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.records().front(), b);
}

TEST(Emcy, CategoryBoundaries) {
  // Each pair is a code and its expected category. The codes sit on both sides of range edges,
  // such as 0x810F in 20 and 0x8110 in 21.
  const std::vector<std::pair<std::uint16_t, int>> cases{
      {0x0000, 0},  {0x0FFF, 0},  {0x1000, 1},  {0x20FF, 2},  {0x2100, 3},  {0x2FFF, 5},
      {0x3FFF, 9},  {0x4000, 10}, {0x4FFF, 12}, {0x5000, 13}, {0x6FFF, 17}, {0x7000, 18},
      {0x80FF, 19}, {0x8100, 20}, {0x810F, 20}, {0x8110, 21}, {0x8130, 23}, {0x81FF, 25},
      {0x8200, 26}, {0x8220, 28}, {0x8FFF, 28}, {0x9000, 29}, {0xEFFF, 29}, {0xF000, 30},
      {0xFEFF, 30}, {0xFF00, 31}, {0xFFFF, 31}};
  // Streaming the code in hex names the failing case.
  for (const auto& [code, category] : cases)
    EXPECT_EQ(canopen::emcy_category(code), category) << std::hex << code;
}

TEST(Emcy, ReceivedFrameText) {
  using canopen::CanBaseId;
  using canopen::CanFrame;
  const std::vector<std::uint8_t> lost{0x30, 0x81, 0x11};
  // The text shows the code in binary, where 0b1000000100110000 is 0x8130, and the register in
  // decimal, where 0x11 is 17.
  EXPECT_EQ(canopen::received_emcy_text(CanFrame::make(CanBaseId::masked(0x85), lost).value()),
            "Received EMCY message indicating that problem occurred with network monitoring "
            "(lost Heartbeat frames). Error code - 0b1000000100110000, error register - 17");
  const std::vector<std::uint8_t> reset{0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(canopen::received_emcy_text(CanFrame::make(CanBaseId::masked(0x85), reset).value()),
            "Received EMCY message indicating that error has been reset. Error code - "
            "0b00000000, error register - 0");
  // Two bytes hold the code but no register, and the text is empty.
  const std::vector<std::uint8_t> short_frame{0x30, 0x81};
  EXPECT_EQ(
      canopen::received_emcy_text(CanFrame::make(CanBaseId::masked(0x85), short_frame).value()),
      "");
}

}  // namespace
