// The frames of TPDOs, the writes of received RPDOs, the writes held for SYNC and the deadlines
// of the event timers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pdo.hpp"
#include "timer_manager.hpp"

namespace nodeherald {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Mapping entries below are written as key, object index, subindex and bit length, and an entry
// with an empty key is a placeholder.
const std::string kA = "Modules/1/A";
const std::string kB = "Modules/1/B";

odstore::KeyedValue keyed(const std::string& key, odstore::SubindexValue value) {
  return {key, std::move(value)};
}

Bytes bytes_of(std::span<const std::uint8_t> data) {
  return Bytes(data.begin(), data.end());
}

// In "nibbles" the 16-bit 0x1234 goes in little-endian as 34 12, then the low nibbles of 0xA5 and
// 0x3C fill bits 16 to 19 and 20 to 23, giving 0xC5; a placeholder takes no value from the list
// but still adds zero bits, so values pair with the non-placeholder entries in order.
TEST(TpdoFrame, PacksTheValuesOfItsMapping) {
  const struct {
    const char* name;
    std::uint32_t cob_id;
    std::vector<PdoMappingEntry> mapping;
    std::vector<odstore::KeyedValue> values;
    std::optional<canopen::CanId> id;
    Bytes data;
    std::optional<std::size_t> overflow_entry;
    unsigned overflow_bits;
  } cases[] = {
      {"nibbles",
       0x181,
       {{kA, 0x6000, 1, 16}, {kA, 0x6000, 2, 4}, {kB, 0x6001, 1, 4}},
       {keyed(kA, std::uint16_t{0x1234}), keyed(kA, std::uint8_t{0xA5}),
        keyed(kB, std::uint8_t{0x3C})},
       *canopen::CanBaseId::make(0x181),
       {0x34, 0x12, 0xC5},
       std::nullopt,
       0},
      {"placeholder in the middle",
       0x181,
       {{kA, 0x6000, 1, 8}, {"", 0x7000, 1, 8}, {kB, 0x6001, 1, 8}},
       {keyed(kA, std::uint8_t{1}), keyed(kB, std::uint8_t{3})},
       *canopen::CanBaseId::make(0x181),
       {0x01, 0x00, 0x03},
       std::nullopt,
       0},
      {"packing stops at 64 bits",
       0x181,
       {{kA, 0x6000, 1, 32}, {kA, 0x6000, 2, 32}, {kB, 0x6001, 1, 8}, {kB, 0x6001, 2, 0}},
       {keyed(kA, std::uint32_t{0x04030201}), keyed(kA, std::uint32_t{0x08070605}),
        keyed(kB, std::uint8_t{0xFF}), keyed(kB, std::uint8_t{0xFF})},
       *canopen::CanBaseId::make(0x181),
       {1, 2, 3, 4, 5, 6, 7, 8},
       2,
       72},
      {"fewer values than entries",
       0x181,
       {{kA, 0x6000, 1, 8}, {kB, 0x6001, 1, 8}},
       {keyed(kA, std::uint8_t{7})},
       *canopen::CanBaseId::make(0x181),
       {0x07},
       std::nullopt,
       0},
      {"29-bit",
       0x20000800,
       {{kA, 0x6000, 1, 1}},
       {keyed(kA, true)},
       *canopen::CanExtendedId::make(0x800),
       {0x01},
       std::nullopt,
       0},
      {"not valid",
       0x80000181,
       {{kA, 0x6000, 1, 8}},
       {keyed(kA, std::uint8_t{1})},
       std::nullopt,
       {},
       std::nullopt,
       0},
  };
  // In "packing stops at 64 bits" the two 32-bit entries fill all 8 bytes; entry 2 would end at
  // bit 72, so it is reported as the overflow with that end bit, and neither it nor the
  // zero-length entry after it is packed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TpdoFrame built = build_tpdo_frame(c.cob_id, c.mapping, c.values);
    EXPECT_EQ(built.overflow_entry, c.overflow_entry);
    if (c.overflow_entry) {
      EXPECT_EQ(built.overflow_bits, c.overflow_bits);
    }
    // Bit 29 of the COB-ID selects a 29-bit identifier, and bit 31 marks the COB-ID as not valid,
    // which yields no frame.
    ASSERT_EQ(built.frame.has_value(), c.id.has_value());
    if (!built.frame) continue;
    EXPECT_EQ(built.frame->id(), *c.id);
    EXPECT_FALSE(built.frame->is_rtr());
    EXPECT_EQ(bytes_of(built.frame->data()), c.data);
  }
}

// The mapping covers 16 + 4 + 4 = 24 bits: of the byte 0xA3 the placeholder takes the low nibble 3
// and kB the high nibble, written as 0x0A with length 4; the trailing 0xFF beyond the mapping is
// ignored.
TEST(RpdoUnpacking, WritesEveryMappedObjectOrNothing) {
  const std::vector<PdoMappingEntry> mapping = {
      {kA, 0x6000, 1, 16}, {"", 0x7000, 1, 4}, {kB, 0x6001, 1, 4}};
  EXPECT_EQ(mapped_bits(mapping), 24u);
  const auto writes = unpack_rpdo(mapping, Bytes{0x34, 0x12, 0xA3, 0xFF});
  ASSERT_TRUE(writes.has_value());
  ASSERT_EQ(writes->size(), 2u);  // the placeholder writes nothing
  EXPECT_EQ((*writes)[0].key, kA);
  EXPECT_EQ(bytes_of((*writes)[0].field.data()), (Bytes{0x34, 0x12}));
  EXPECT_EQ((*writes)[0].field.length, 16);
  EXPECT_EQ((*writes)[1].key, kB);
  EXPECT_EQ((*writes)[1].subindex, 1);
  EXPECT_EQ(bytes_of((*writes)[1].field.data()), (Bytes{0x0A}));
  EXPECT_EQ((*writes)[1].field.length, 4);
  // A frame shorter than the mapping writes nothing at all.
  EXPECT_FALSE(unpack_rpdo(mapping, Bytes{0x34, 0x12}).has_value());
  EXPECT_FALSE(unpack_rpdo(mapping, Bytes{}).has_value());
  // An empty mapping takes any frame and writes nothing.
  const auto none = unpack_rpdo({}, Bytes{1, 2});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// replace keeps only the latest writes for each number, and take returns them ordered by that
// number rather than by arrival, then leaves the holder empty.
TEST(PendingSyncWrites, KeepsTheNewestFrameOfEachRpdo) {
  PendingSyncWrites pending;
  EXPECT_TRUE(pending.empty());
  // Builds a write of one full byte at bit offset 0 to subindex 1 of the given key.
  const auto write = [](const std::string& key, std::uint8_t byte) {
    const auto field = canopen::extract_field(Bytes{byte}, 0, 8);
    return RpdoWrite{key, 1, *field};
  };
  pending.replace(2, {write(kB, 1)});
  pending.replace(1, {write(kA, 1)});
  pending.replace(2, {write(kB, 2)});
  EXPECT_EQ(pending.take(), (std::vector<RpdoWrite>{write(kA, 1), write(kB, 2)}));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.take().empty());
}

// Deadlines stay on the grid start + n·100 ms, and the next one is strictly after now: 99 ms late
// still gives 200 ms, exactly 100 ms late (now at 200 ms) gives 300 ms, and 250 ms late (now at
// 350 ms) skips 200 and 300 to give 400 ms.
TEST(EventTimer, DeadlinesKeepTheirRateAndSkipWhatWasMissed) {
  const Clock::time_point start{};
  const struct {
    Clock::duration late;  // now, after the deadline start + 100 ms
    Clock::duration next;  // from start
  } cases[] = {
      {0ms, 200ms}, {1ms, 200ms}, {99ms, 200ms}, {100ms, 300ms}, {250ms, 400ms},
  };
  for (const auto& c : cases) {
    const Clock::time_point last = start + 100ms;
    EXPECT_EQ(next_deadline(last, 100ms, last + c.late) - start, c.next)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.late).count();
  }
}

TEST(PdoTexts, NumberListsAndRequests) {
  EXPECT_EQ(number_list(std::vector<std::uint16_t>{}), "[]");
  EXPECT_EQ(number_list(std::vector<std::uint16_t>{1, 3}), "[1, 3]");
  odstore::GetSubindexBatchHashRequest read{false, {{kA, 1}, {kB, 2}}};
  EXPECT_EQ(request_text(read),
            "GetSubindexBatchHashRequest { check_access: false, subindices: [(\"Modules/1/A\", "
            "1), (\"Modules/1/B\", 2)] }");
  // first_report_of_cob_id is true only on the first call for each COB-ID, so its state lasts
  // across calls and this test relies on nothing earlier in the process having reported
  // 0x80000181.
  EXPECT_TRUE(first_report_of_cob_id(0x80000181));
  EXPECT_FALSE(first_report_of_cob_id(0x80000181));
  EXPECT_TRUE(first_report_of_cob_id(0x80000182));
}

}  // namespace
}  // namespace nodeherald
