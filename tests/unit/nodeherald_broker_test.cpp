// The broker's routing by identifier, the pause between failed reads, and the frame counters'
// arithmetic and publication record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "canopen-core/frame.hpp"
#include "frame_counter.hpp"
#include "message_broker.hpp"

namespace nodeherald {
namespace {

using canopen::CanFrame;
using std::chrono::milliseconds;

// The flag bits come from CanFrame itself, so the cases below follow whatever bits it uses and are
// ORed into a plain identifier to form a full can_id.
constexpr std::uint32_t kExtended = CanFrame::extended_flag;
constexpr std::uint32_t kRemote = CanFrame::remote_flag;
constexpr std::uint32_t kErrorFlag = CanFrame::error_flag;

// A frame as the socket delivers it, with one data byte unless it is a remote request.
CanFrame received(std::uint32_t can_id) {
  CanFrame::Raw raw{};
  // Lays can_id out lowest byte first in bytes 0 to 3, flag bits included, so a frame built from
  // them carries the same flags as the case.
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<std::uint8_t>(can_id >> (8 * i));
  // Byte 4 is the length: 0 for a remote request, 1 otherwise, matching the single byte written
  // below.
  raw[4] = (can_id & kRemote) != 0 ? 0 : 1;
  // The one data byte the length announces.
  raw[8] = 0x05;
  auto frame = CanFrame::from_raw(raw);
  // Shows from_raw's own message if it refuses the bytes.
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  return *frame;
}

// Each range is probed at both ends and just past them, so an off-by-one at any boundary fails
// exactly one case. For example, 0x0FF is still Emcy, 0x100 is Time, and 0x101 matches nothing.
TEST(RouteTable, RangesAndTheGapsBetweenThem) {
  struct Case {
    std::uint32_t identifier;
    std::optional<CobIdRoute> route;
  };
  // An empty optional marks identifiers that fall in no range: the gaps 0x001 to 0x07F and 0x101
  // to 0x17F, 0x700 alone, everything from 0x7E6 up, and every 29-bit value.
  const std::optional<CobIdRoute> none;
  const Case cases[] = {
      {0x000, CobIdRoute::Nmt},
      {0x001, none},
      {0x07F, none},
      {0x080, CobIdRoute::Sync},
      {0x081, CobIdRoute::Emcy},
      {0x0FF, CobIdRoute::Emcy},
      {0x100, CobIdRoute::Time},
      {0x101, none},
      {0x17F, none},
      {0x180, CobIdRoute::Pdo},
      {0x57F, CobIdRoute::Pdo},
      {0x580, CobIdRoute::Sdo},
      {0x6FF, CobIdRoute::Sdo},
      {0x700, none},
      {0x701, CobIdRoute::NmtErrorControl},
      {0x7E3, CobIdRoute::NmtErrorControl},
      {0x7E4, CobIdRoute::Lss},
      {0x7E5, CobIdRoute::Lss},
      {0x7E6, none},
      {0x7FF, none},
      {0x800, none},
      {0x1FFFFFFF, none},
  };
  for (const Case& c : cases) {
    // The identifier is printed in hex so a failing case can be found in the table.
    EXPECT_EQ(find_route(c.identifier), c.route) << std::hex << "identifier 0x" << c.identifier;
  }
}

// destination_of adds flag handling on top of find_route. Remote requests are dropped for error
// control, PDO and SDO but not for NMT or SYNC. Time and LSS identifiers have a route yet are
// dropped. The extended bit is ignored, so identifiers are routed by number alone.
TEST(RouteTable, DestinationOfReceivedFrames) {
  using D = FrameDestination;
  struct Case {
    std::uint32_t can_id;  // with its flags
    D destination;
  };
  const Case cases[] = {
      {0x000, D::NmtChannel},
      {0x000 | kRemote, D::NmtChannel},  // only error control, PDO and SDO drop remote requests
      {0x705, D::NmtChannel},
      {0x705 | kRemote, D::Dropped},  // node guarding is no heartbeat
      {0x700, D::Dropped},
      {0x7E3, D::NmtChannel},
      {0x7E4, D::Dropped},
      {0x7E6, D::Dropped},
      {0x080, D::SyncChannel},
      {0x080 | kRemote, D::SyncChannel},
      {0x081, D::EmcyHandler},
      {0x0FF, D::EmcyHandler},
      {0x100, D::Dropped},
      {0x57F, D::PdoChannel},
      {0x181 | kRemote, D::Dropped},
      {0x580, D::SdoChannel},
      {0x6FF, D::SdoChannel},
      {0x601 | kRemote, D::Dropped},
      // Extended identifiers are routed by their number.
      {0x181 | kExtended, D::PdoChannel},
      {0x705 | kExtended, D::NmtChannel},
      {0x800 | kExtended, D::Dropped},
      {0x1FFFFFFF | kExtended, D::Dropped},
      // The error flag plays no part.
      {0x181 | kErrorFlag, D::PdoChannel},
  };
  for (const Case& c : cases) {
    // received() parses each can_id through from_raw first, so this also covers the flag bits
    // surviving the raw layout.
    EXPECT_EQ(destination_of(received(c.can_id)), c.destination)
        << std::hex << "can_id 0x" << c.can_id;
  }
}

// The pause doubles from 1 ms and is capped at 100 ms. The eighth failure, which would be 128 ms,
// is 100 ms, and so are all later ones.
TEST(ReadBackoff, GrowsToItsLongestPauseAndStartsOverAfterAGoodRead) {
  ReadBackoff backoff;
  EXPECT_FALSE(backoff.failing());
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.failed());
  const std::vector<milliseconds> expected{
      milliseconds(1),  milliseconds(2),  milliseconds(4),   milliseconds(8),   milliseconds(16),
      milliseconds(32), milliseconds(64), milliseconds(100), milliseconds(100), milliseconds(100)};
  EXPECT_EQ(pauses, expected);
  EXPECT_TRUE(backoff.failing());

  // One success resets the sequence, so the next failure pauses 1 ms again.
  backoff.succeeded();
  EXPECT_FALSE(backoff.failing());
  EXPECT_EQ(backoff.failed(), milliseconds(1));
}

// Reads the counters in array order. From the expectations below, that order is handed over,
// written, received, NMT processed.
std::vector<std::uint32_t> values(const FrameCounters& counters) {
  std::vector<std::uint32_t> out;
  for (const auto& counter : counters) out.push_back(counter.load());
  return out;
}

TEST(FrameCounter, AddsEachEventToItsKind) {
  FrameCounters counters{};
  // Ten single-frame events accumulate to 10; the next three events add their counts in one step
  // each.
  for (int i = 0; i < 10; ++i) FrameCounter::count(counters, {frame_count_kind::kReceived, 1});
  FrameCounter::count(counters, {frame_count_kind::kHandedOver, 3});
  FrameCounter::count(counters, {frame_count_kind::kWritten, 3});
  FrameCounter::count(counters, {frame_count_kind::kNmtProcessed, 1});
  // Kinds 4 and 255 index past the four counters and must change nothing.
  FrameCounter::count(counters, {4, 7});  // no such counter
  FrameCounter::count(counters, {255, 7});
  EXPECT_EQ(values(counters), (std::vector<std::uint32_t>{3, 3, 10, 1}));

  // The counters wrap at 2^32.
  counters[frame_count_kind::kReceived] = std::numeric_limits<std::uint32_t>::max();
  // max + 1 wraps to 0.
  FrameCounter::count(counters, {frame_count_kind::kReceived, 1});
  counters[frame_count_kind::kWritten] = std::numeric_limits<std::uint32_t>::max() - 1;
  // 4294967294 + 3 = 2^32 + 1, which wraps to 1.
  FrameCounter::count(counters, {frame_count_kind::kWritten, 3});
  EXPECT_EQ(values(counters), (std::vector<std::uint32_t>{3, 1, 0, 1}));
}

TEST(FrameCounter, PublicationWritesTheCountersByTheirSubindices) {
  FrameCounters counters{};
  counters[frame_count_kind::kHandedOver] = 3;
  counters[frame_count_kind::kWritten] = 2;
  counters[frame_count_kind::kReceived] = 10;
  // The largest 32-bit value checks that it reaches the request and the text unchanged.
  counters[frame_count_kind::kNmtProcessed] = 4294967295u;
  // The request writes the four counters to the status object without an access check.
  const odstore::SetSubindicesRequest request = FrameCounter::publication(counters);
  EXPECT_EQ(request.key, "CANopen/CAN 1 Status");
  EXPECT_FALSE(request.check_access);
  // Values keep the array order, each paired with its own subindex: handed over to 2, written to
  // 4, received to 1, NMT processed to 3. They are not sorted by subindex.
  const std::vector<odstore::SubindexValuePair> expected{
      {2, odstore::SubindexValue(std::uint32_t{3})},
      {4, odstore::SubindexValue(std::uint32_t{2})},
      {1, odstore::SubindexValue(std::uint32_t{10})},
      {3, odstore::SubindexValue(std::uint32_t{4294967295u})}};
  EXPECT_EQ(request.values, expected);
  // The exact debug rendering, including quoting and the Uint32 tags, is compared as a whole
  // string.
  EXPECT_EQ(debug_text(request),
            "SetSubindicesRequest { key: \"CANopen/CAN 1 Status\", check_access: false, values: "
            "[(2, Uint32(3)), (4, Uint32(2)), (1, Uint32(10)), (3, Uint32(4294967295))] }");
}

}  // namespace
}  // namespace nodeherald
