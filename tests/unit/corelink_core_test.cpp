// The coprocessor link without a server or a device: frames both ways, the raw-bytes write of the
// object library, the start's walk over the index map, the sender's queue cap and output buffer,
// the values kept while the link is stopped, and the settings of the benchmark modes.
#define REDISMODULE_MAIN  // the module API's function pointers, left unset: no server here
#include "redismodule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "corelink/benchmark.hpp"
#include "corelink/frame.hpp"
#include "corelink/frame_buffer.hpp"
#include "corelink/paused_writes.hpp"
#include "corelink/send_queue.hpp"
#include "hex_bytes.hpp"
#include "odweave/objdict.hpp"

namespace {

using namespace corelink;
using odstore::Notification;
using odstore::SubindexValue;
using unit::bytes;
using unit::hex;

// Appends one frame to an empty string and checks that `append_frame` returns the frame's whole
// length, header included, so every expected frame below is exactly what it reports.
std::string frame_of(std::uint16_t index, std::uint8_t subindex, const SubindexValue& value) {
  std::string out;
  const std::size_t size = append_frame(out, index, subindex, value);
  EXPECT_EQ(size, out.size());
  return out;
}

// The expected bytes trace one layout: a four-byte little-endian data length, the index 0x6000 as
// "00 60", the subindex 02, then the value's bytes, little-endian. A bool takes one byte, a string
// its bytes with no terminator, and an empty string leaves only the header with length 0.
TEST(CorelinkFrame, EncodesEachVariant) {
  const struct {
    SubindexValue value;
    std::string expected;
  } cases[] = {
      {std::uint16_t{0x1234}, "02 00 00 00 00 60 02 34 12"},
      {true, "01 00 00 00 00 60 02 01"},
      {false, "01 00 00 00 00 60 02 00"},
      {std::int8_t{-2}, "01 00 00 00 00 60 02 FE"},
      {1.0f, "04 00 00 00 00 60 02 00 00 80 3F"},
      {-1.5, "08 00 00 00 00 60 02 00 00 00 00 00 00 F8 BF"},
      {std::int64_t{-2}, "08 00 00 00 00 60 02 FE FF FF FF FF FF FF FF"},
      {std::uint32_t{0x00100000}, "04 00 00 00 00 60 02 00 00 10 00"},
      {std::string(), "00 00 00 00 00 60 02"},
      {std::string("ab"), "02 00 00 00 00 60 02 61 62"},
  };
  // `debug_string` names the failing variant in the message, since several cases share the same
  // expected length.
  for (const auto& c : cases)
    EXPECT_EQ(hex(frame_of(0x6000, 2, c.value)), c.expected) << odstore::debug_string(c.value);

  // A long text is cut at byte 255, even inside a character.
  const std::string text = std::string(254, 'a') + "\xC3\xA9" + "tail";
  // The text is 254 + 2 + 4 = 260 bytes. The cut at 255 keeps the first byte of the two-byte
  // character and drops its second byte and "tail", and the length field reads FF.
  const std::string frame = frame_of(0x2000, 1, text);
  ASSERT_EQ(frame.size(), kHeaderSize + 255);
  EXPECT_EQ(hex(frame.substr(0, 4)), "FF 00 00 00");
  EXPECT_EQ(frame.substr(kHeaderSize), text.substr(0, 255));
  // The link's last frame.
  EXPECT_EQ(hex(frame_of(kDeviceControlIndex, kDeviceControlSubindex, std::uint32_t{kRestoring})),
            "04 00 00 00 02 20 01 00 00 10 00");
}

// A byte source handing out its bytes in chunks of a given size, then the end of input.
struct ChunkSource {
  // The whole stream; a copy, so the source owns what it hands out.
  std::string data;
  // The most bytes one call returns, which forces the reader to cope with frames split across
  // reads.
  std::size_t chunk;
  // The read position; once it reaches `data.size()`, `read` returns 0, which the reader takes as
  // the end of input.
  std::size_t at = 0;
  long read(char* into, std::size_t max) {
    // Each call takes the smallest of the chunk, the caller's room and what is left, so the last
    // call before the end may be short.
    const std::size_t n = std::min({chunk, max, data.size() - at});
    std::memcpy(into, data.data() + at, n);
    at += n;
    return static_cast<long>(n);
  }
};

// Frame i has index 0x2000 + i % 7 and subindex i truncated to 8 bits, so subindices wrap after
// 255. Two frames in three carry a 4-byte UNSIGNED32. Every third (i % 3 == 0) carries i % 50
// 'x's, which is empty at i = 0, 150, 300 and so on.
TEST(CorelinkFrame, ReaderSplitsTheStreamWhateverTheReadSizes) {
  std::string stream;
  for (int i = 0; i < 2000; ++i)
    append_frame(stream, static_cast<std::uint16_t>(0x2000 + i % 7), static_cast<std::uint8_t>(i),
                 i % 3 ? SubindexValue(std::uint32_t(i)) : SubindexValue(std::string(i % 50, 'x')));
  // Chunk 1 splits every header byte by byte, 5 splits headers mid-way, 263 is unaligned with any
  // frame, and 100000 brings the whole stream in one read.
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{5}, std::size_t{263}, std::size_t{100000}}) {
    ChunkSource source{stream, chunk};
    FrameReader reader;
    int frames = 0;
    ReadStatus status;
    // `next` returns Frame once per complete frame, and the loop ends at the first other status,
    // which must be Eof after exactly 2000 frames.
    while ((status = reader.next(source)) == ReadStatus::Frame) {
      const FrameView& f = reader.frame();
      ASSERT_EQ(f.index, 0x2000 + frames % 7);
      ASSERT_EQ(f.subindex, static_cast<std::uint8_t>(frames));
      ASSERT_EQ(f.data.size(), frames % 3 ? 4u : static_cast<std::size_t>(frames % 50));
      ++frames;
    }
    EXPECT_EQ(status, ReadStatus::Eof);
    EXPECT_EQ(frames, 2000) << "chunk " << chunk;
  }
}

TEST(CorelinkFrame, ReaderStopsAtAnOverlongLengthAndAtATruncatedFrame) {
  {
    // The length field "00 01 00 00" is 256, one past the 255-byte cap, so the reader stops with
    // TooLong. With chunk 3, two reads bring 6 bytes: 4 are the length, and the 2 left over are
    // what `peek` shows.
    ChunkSource source{bytes("00 01 00 00 01 20 04 05 06"), 3};
    FrameReader reader;
    ASSERT_EQ(reader.next(source), ReadStatus::TooLong);
    EXPECT_EQ(byte_list(reader.length_bytes()), "[0, 1, 0, 0]");
    EXPECT_EQ(byte_list(reader.peek(source)), "[1, 32]");  // what the reads brought past it
  }
  {
    // Chunk 100 brings everything in one read: a whole one-byte frame, then the first 6 header
    // bytes of a second frame, which lacks its subindex and data.
    ChunkSource source{bytes("01 00 00 00 01 20 04 05 02 00 00 00 01 20"), 100};
    FrameReader reader;
    ASSERT_EQ(reader.next(source), ReadStatus::Frame);
    EXPECT_EQ(hex(reader.frame().header), "01 00 00 00 01 20 04");
    EXPECT_EQ(hex(reader.frame().data), "05");
    EXPECT_EQ(byte_list(reader.buffered()), "[2, 0, 0, 0, 1, 32]");
    // A frame cut short at the end of input ends in Eof, not in an error; the partial header stays
    // in `buffered`.
    EXPECT_EQ(reader.next(source), ReadStatus::Eof);
  }
}

// `raw_value` decodes the bytes by the variant of `like`, and its value is ignored. The byte count
// must match the type exactly, or the result is empty (empty for bool, two bytes for UNSIGNED8,
// one byte for UNSIGNED16, five for REAL32). Any nonzero byte is true, as "80" shows. Strings
// decode lossily: "C3 28" lacks a continuation byte and becomes U+FFFD then '(', and the truncated
// "F0 9F" at the end becomes one U+FFFD.
TEST(CorelinkRawValue, ReadsBytesByTheStoredVariant) {
  const struct {
    SubindexValue like;
    std::string raw;
    std::optional<SubindexValue> expected;
  } cases[] = {
      {false, "01", true},
      {false, "80", true},
      {true, "00", false},
      {false, "", std::nullopt},
      {std::uint8_t{0}, "05", std::uint8_t{5}},
      {std::uint8_t{0}, "05 00", std::nullopt},
      {std::int8_t{0}, "FF", std::int8_t{-1}},
      {std::int16_t{0}, "FE FF", std::int16_t{-2}},
      {std::uint16_t{0}, "05", std::nullopt},
      {std::uint32_t{0}, "78 56 34 12", std::uint32_t{0x12345678}},
      {0.0f, "00 00 80 3F", 1.0f},
      {0.0f, "00 00 80 3F 00", std::nullopt},
      {std::int64_t{0}, "FE FF FF FF FF FF FF FF", std::int64_t{-2}},
      {std::uint64_t{0}, "01 00 00 00 00 00 00 80", std::uint64_t{0x8000000000000001}},
      {0.0, "00 00 00 00 00 00 F8 BF", -1.5},
      {std::string("x"), "", std::string()},
      {std::string(), "C3 28", std::string("\xEF\xBF\xBD(")},
      {std::string(), "E2 82 AC F0 9F", std::string("\xE2\x82\xAC\xEF\xBF\xBD")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(odstore::raw_value(c.like, bytes(c.raw)), c.expected)
        << odstore::debug_string(c.like) << " <- " << c.raw;
}

// An object with observers: subindex 1 UNSIGNED8 retained, 2 UNSIGNED16 volatile, 3 with a write
// callback that refuses 0.
struct ObservedObject {
  // Gets one notification per change the object reports to its observers.
  odstore::NotificationReceiver observed;
  // The object's mirror observer, with tag 0x2000. The test expects it to stay empty, because raw
  // writes do not mirror.
  odstore::MirrorReceiver mirrored;
  odstore::DictionaryObject object{"Obj", odstore::ObjectKind::record(), "", "", nullptr};
  // Values the subindex 3 callback accepted. An accepted value lands here and not in the slot, as
  // the final check on slot 3 shows.
  std::vector<SubindexValue> callback_values;

  ObservedObject() {
    add(1, std::uint8_t{1}, 1);
    add(2, std::uint16_t{2}, odstore::kVolatile);
    add(3, std::uint8_t{3}, 1);
    EXPECT_TRUE(object.set_write_callback(
        3,
        [this](SubindexValue v) -> common::Result<void, std::string> {
          // Zero fails with "refused"; any other value is recorded and succeeds.
          if (v == SubindexValue(std::uint8_t{0})) return common::fail(std::string("refused"));
          callback_values.push_back(v);
          return {};
        },
        false));
    object.add_observer(observed.observer());
    object.mirror_observer() = mirrored.observer(0x2000);
  }
  // Builds a subindex whose data type comes from the variant of `v` and whose default and current
  // value are both `v`, so a later write of the same value counts as no change.
  void add(std::uint8_t s, SubindexValue v, odstore::Retention retention) {
    auto sub = std::make_unique<odstore::Subindex>();
    sub->data_type = odstore::data_type_of(v);
    sub->default_value = v;
    sub->value = v;
    sub->access = odstore::Access::ReadOnly;  // the raw write checks no access
    sub->retention = retention;
    EXPECT_TRUE(object.add_subindex(s, std::move(sub)));
  }
  // Both `drain` overloads return what reached the receiver since the last drain and leave it
  // empty.
  std::vector<Notification> drain(odstore::NotificationReceiver& r) {
    std::vector<Notification> out;
    r.drain(out);
    return out;
  }
  std::vector<odstore::MirrorRecord> drain(odstore::MirrorReceiver& r) {
    std::vector<odstore::MirrorRecord> out;
    r.drain(out);
    return out;
  }
};

// The cases run in order on one object, so the second case sees the 7 the first one stored. An
// equal value returns 0 and notifies nobody, and a new retained value returns 1. A volatile change
// returns 0 but still notifies. A wrong byte count, a missing subindex and a refusing callback
// each fail without notifying.
TEST(CorelinkRawWrite, NotifiesObserversButNeverTheMirror) {
  ObservedObject o;
  const struct {
    std::uint8_t subindex;
    std::string raw;
    std::optional<std::uint8_t> flag;  // nothing: refused
    std::optional<odstore::ObjectError> error;
    bool notified;
  } cases[] = {
      {1, "07", 1, std::nullopt, true},     // new retained value
      {1, "07", 0, std::nullopt, false},    // equal: nothing happens
      {2, "09 00", 0, std::nullopt, true},  // volatile: not replicated
      {2, "09", std::nullopt, odstore::ObjectError::WrongDataType, false},
      {9, "01", std::nullopt, odstore::ObjectError::SubindexDoesNotExist, false},
      {3, "04", 0, std::nullopt, true},  // taken by the callback
      {3, "00", std::nullopt, odstore::ObjectError::CallbackFailed, false},
  };
  for (const auto& c : cases) {
    auto r = o.object.set_subindex_raw(c.subindex, bytes(c.raw));
    ASSERT_EQ(r.ok(), c.flag.has_value()) << int(c.subindex) << " " << c.raw;
    // `r` tests true when the write succeeded; the flag is then read through `*r`, and the error
    // through `error()`.
    if (r) {
      EXPECT_EQ(*r, *c.flag);
    } else {
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(o.drain(o.observed).size(), c.notified ? 1u : 0u) << int(c.subindex) << " " << c.raw;
    EXPECT_TRUE(o.drain(o.mirrored).empty());
  }
  // Only the first two cases that succeeded changed stored values; the callback case left slot 3
  // at its default.
  EXPECT_EQ(o.object.slot(1).value(), SubindexValue(std::uint8_t{7}));
  EXPECT_EQ(o.object.slot(2).value(), SubindexValue(std::uint16_t{9}));
  EXPECT_EQ(o.object.slot(3).value(), SubindexValue(std::uint8_t{3}));  // the callback took it
  EXPECT_EQ(o.callback_values, std::vector<SubindexValue>{std::uint8_t{4}});
}

// A subindex whose default and value are `v` and whose other fields keep their defaults.
std::unique_ptr<odstore::Subindex> plain(SubindexValue v) {
  auto sub = std::make_unique<odstore::Subindex>();
  sub->data_type = odstore::data_type_of(v);
  sub->default_value = v;
  sub->value = std::move(v);
  return sub;
}

// Four objects at 0x2001 "A", 0x2000 "B", 0x3000 "Gone" and 0x2003. Subindex 2 is added before
// subindex 1 to show that the snapshot still lists subindices in ascending order.
TEST(CorelinkWalk, InstallsTheMirrorAndQueuesTheSnapshotPerObject) {
  odweave::ObjDict map("map");
  std::vector<odstore::ObjectHandlePtr> handles;
  for (const auto& [index, key] : {std::pair{0x2001, "A"},
                                   {0x2000, "B"},
                                   {0x3000, "Gone"},
                                   {0x2003, "Device/Device Control"}}) {
    auto handle = std::make_shared<odstore::ObjectHandle>();
    handle->object.emplace(key, odstore::ObjectKind::record(), "", "", nullptr);
    EXPECT_TRUE(handle->object->add_subindex(2, plain(std::uint8_t{2})));
    EXPECT_TRUE(handle->object->add_subindex(1, plain(std::string(key).substr(0, 1))));
    EXPECT_TRUE(map.map_index(static_cast<std::uint16_t>(index), handle));
    handles.push_back(handle);
  }
  handles[2]->object.reset();                      // removed from the dictionary, still mapped
  EXPECT_TRUE(map.map_index(0x1800, handles[0]));  // "A" twice: its records carry the last index

  odstore::MirrorReceiver queue;
  // The count is 8: two subindices for each of the four mappings that still have an object
  // (0x1800, 0x2000, 0x2001, 0x2003), walked by index, with "Gone" skipped. Both mappings of "A"
  // carry tag 0x2001, and 0x2003 carries `kDeviceControlTag`.
  EXPECT_EQ(map.install_mirror(queue, mirror_tag, /*snapshot=*/true), 8u);
  std::vector<odstore::MirrorRecord> got;
  queue.drain(got);
  using Record = odstore::MirrorRecord;
  const std::uint8_t u8 = 5;  // UNSIGNED8's type
  const std::vector<Record> expected = {
      {0x2001, 1, "A"},
      {0x2001, 2, u8, 2},  // "A" at 0x1800
      {0x2000, 1, "B"},
      {0x2000, 2, u8, 2},  //
      {0x2001, 1, "A"},
      {0x2001, 2, u8, 2},  //
      {kDeviceControlTag, 1, "D"},
      {kDeviceControlTag, 2, u8, 2},
  };
  EXPECT_EQ(got, expected);  // by index, subindices ascending, no entry count
  // Five mappings remain, including the one whose object is gone and the second mapping of "A".
  EXPECT_EQ(map.size(), 5u);

  // Mirrored from now on; a walk without snapshot only replaces the mirror.
  ASSERT_TRUE(handles[0]->object->set_subindex_value(2, std::uint8_t{9}, false, true));
  got.clear();
  queue.drain(got);
  EXPECT_EQ(got, (std::vector<Record>{{0x2001, 2, u8, 9}}));
  odstore::MirrorReceiver other_queue;
  // Without a snapshot the walk queues nothing and returns 0, but it still moves every object's
  // mirror to `other_queue`. Later records therefore follow write order (subindex 2, then 1), and
  // the old queue gets none.
  EXPECT_EQ(map.install_mirror(other_queue, mirror_tag, /*snapshot=*/false), 0u);
  ASSERT_TRUE(handles[1]->object->set_subindex_value(2, std::uint8_t{8}, false, true));
  ASSERT_TRUE(handles[1]->object->set_subindex_value(1, std::string("b"), false, true));
  got.clear();
  other_queue.drain(got);
  EXPECT_EQ(got, (std::vector<Record>{{0x2000, 2, u8, 8}, {0x2000, 1, "b"}}));
  EXPECT_EQ(queue.drain(got), 0u);
}

// A Uint32 value of subindex `s` of the object tagged `tag`.
odstore::MirrorRecord note(std::uint32_t tag, std::uint8_t s, std::uint32_t v) {
  return {tag, s, /*UNSIGNED32's type*/ 7, v};
}
// A, B and C are used as object tags. `kControl` carries the device-control records, which the
// queue keeps as events.
constexpr std::uint32_t A = 0x2000, B = 0x2001, C = 0x2002, kControl = kDeviceControlTag;

// With a cap of 10, ten records fill the queue without starting an episode: each push returns
// false. `pop` returns how many records it moved, at most the limit given.
TEST(CorelinkSendQueue, BelowTheCapKeepsEveryRecordInOrder) {
  SendQueue q(10);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(q.push(note(A, 1, i)));
  std::vector<odstore::MirrorRecord> out;
  EXPECT_EQ(q.pop(100, out), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], note(A, 1, i));
  EXPECT_FALSE(q.coalescing());
}

// With a cap of 4, the fifth push returns true and starts coalescing. From then on, a state (same
// tag and subindex) updates its first queued place in place: A:1 becomes 3 at the front, and B:1
// becomes 5 in second place. Each `kControl` record is kept as its own entry, in order.
TEST(CorelinkSendQueue, AboveTheCapMergesStatesButNeverEvents) {
  SendQueue q(4);
  q.push(note(A, 1, 1));
  q.push(note(B, 1, 1));
  q.push(note(kControl, 1, kReceiving));
  q.push(note(A, 1, 2));
  // The fifth record begins an episode: A:1 merges into its first place with the latest value.
  EXPECT_TRUE(q.push(note(A, 2, 1)));
  EXPECT_TRUE(q.coalescing());
  EXPECT_FALSE(q.push(note(B, 1, 5)));
  EXPECT_FALSE(q.push(note(kControl, 1, kRestoring)));
  EXPECT_FALSE(q.push(note(kControl, 1, kReceiving)));
  EXPECT_FALSE(q.push(note(A, 1, 3)));
  std::vector<odstore::MirrorRecord> out;
  // Takes A:1 = 3 and B:1 = 5; the next `pop` appends the rest to the same `out`.
  q.pop(2, out);
  // Popped records leave their pair: a later value queues anew at the back.
  q.push(note(A, 1, 4));
  q.pop(100, out);
  const std::vector<odstore::MirrorRecord> expected = {
      note(A, 1, 3),
      note(B, 1, 5),
      note(kControl, 1, kReceiving),
      note(A, 2, 1),
      note(kControl, 1, kRestoring),
      note(kControl, 1, kReceiving),
      note(A, 1, 4),
  };
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(q.coalescing());  // drained: the episode is over, the next one warns again
  // Four pushes fill the drained queue to the cap; the fifth starts a new episode and merges all
  // five C:1 values into one record.
  for (std::uint32_t i = 0; i < 4; ++i) q.push(note(C, 1, i));
  EXPECT_TRUE(q.push(note(C, 1, 9)));
  EXPECT_EQ(q.size(), 1u);
}

// A held queue keeps the latest value of each subindex, in the order each was first written,
// whatever reached the queue before or after it was held, until it is released or discarded.
TEST(CorelinkPausedWrites, KeepsTheLatestValueOfEachSubindexUntilReleased) {
  PausedWrites paused;
  odstore::MirrorReceiver queue;
  const odstore::MirrorObserver a = queue.observer(A), control = queue.observer(kControl),
                                link_control = queue.observer(kLinkControlTag);
  a.send(2, std::uint32_t{1});  // queued before the queue is held
  // Records already taken from a queue but not sent. `hold` takes them first, ahead of what the
  // queue still holds, and empties the vector. The link-control record among them is dropped.
  std::vector<odstore::MirrorRecord> unsent = {note(A, 1, 1), note(kLinkControlTag, 1, kRestoring),
                                               note(B, 1, 1)};
  paused.hold(std::move(queue), unsent);
  EXPECT_TRUE(unsent.empty());
  // Each value of A:1 overwrites the one already kept; its place stays the first one, from
  // `unsent`.
  for (std::uint32_t i = 2; i < 1000; ++i) a.send(1, i);
  control.send(1, std::uint32_t{3});
  link_control.send(1, std::uint32_t{kReceiving});  // the ended link's own: dropped
  control.send(1, std::uint32_t{4});
  a.send(2, std::uint32_t{5});
  a.send_text(3, "text");

  std::vector<odstore::MirrorRecord> out = {note(C, 1, 0)};
  // Five records are appended behind the C:1 already in `out`: A:1 from `unsent`, B:1, A:2 (which
  // sat in the queue when it was held), control and A:3. Control's 3 is replaced by 4, and link
  // control is dropped.
  EXPECT_EQ(paused.release(out), 5u);
  const std::vector<odstore::MirrorRecord> expected = {
      note(C, 1, 0), note(A, 1, 999),      note(B, 1, 1),
      note(A, 2, 5), note(kControl, 1, 4), odstore::MirrorRecord(A, 3, "text")};
  EXPECT_EQ(out, expected);
  // Released: later writes go nowhere, and nothing is kept.
  a.send(1, std::uint32_t{7});
  out.clear();
  EXPECT_EQ(paused.release(out), 0u);

  // Discarded: the values and the queue both go.
  odstore::MirrorReceiver again;
  const odstore::MirrorObserver b = again.observer(B);
  std::vector<odstore::MirrorRecord> none;
  paused.hold(std::move(again), none);
  b.send(1, std::uint32_t{2});
  // Discarding drops B:1 = 2 and lets go of the queue, so B:1 = 3 reaches nothing either.
  paused.discard();
  b.send(1, std::uint32_t{3});
  EXPECT_EQ(paused.release(out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(CorelinkFrameBuffer, KeepsAPartlyWrittenFrameWholeAndDropsOnlyUnstartedOnes) {
  FrameBuffer out;
  // Each frame is 7 header bytes plus a 4-byte UNSIGNED32, so the three frames total 33 bytes.
  out.add(0x2000, 1, std::uint32_t{1});  // 11 bytes each
  out.add(0x2000, 2, std::uint32_t{2});
  out.add(0x2000, 3, std::uint32_t{3});
  std::string device;
  // The device takes 15 bytes, then fails.
  int calls = 0;
  // The first call takes 15 bytes: all 11 of frame 1 and 4 of frame 2. The second call fails, and
  // `write` returns that error.
  const int r = out.write([&](const char* p, std::size_t n) -> long {
    if (calls++ > 0) return -EIO;
    device.append(p, 15);
    (void)n;
    return 15;
  });
  EXPECT_EQ(r, -EIO);
  // Only frame 3 is unstarted. `drop_unstarted` removes it and keeps the 7 bytes left of frame 2,
  // so the device still receives whole frames.
  EXPECT_EQ(out.unstarted_frames(), 1u);
  EXPECT_EQ(out.drop_unstarted(), 1u);
  EXPECT_EQ(out.pending_bytes(), 7u);  // the tail of the second frame
  out.add(0x2000, 4, std::uint32_t{4});
  // The second write sends the rest of frame 2 and then frame 4, and returns 0 when everything is
  // written.
  EXPECT_EQ(out.write([&](const char* p, std::size_t n) -> long {
    device.append(p, n);
    return static_cast<long>(n);
  }),
            0);
  EXPECT_EQ(hex(device),
            hex(frame_of(0x2000, 1, std::uint32_t{1}) + frame_of(0x2000, 2, std::uint32_t{2}) +
                frame_of(0x2000, 4, std::uint32_t{4})));
  EXPECT_TRUE(out.empty());
}

// A benchmark setting that is present (empty or "x") enables the mode, while an absent one or
// "\xFF" leaves it off. The timer keeps its default of 4 for "abc", "-5" and a value past 64 bits,
// and accepts "+7" and the largest 64-bit value. The count keeps its default of 1000 for "x", ""
// and 4294967296, one past 32 bits, and accepts "+10" and "0".
TEST(CorelinkBenchmark, ReadsItsSettings) {
  using S = std::optional<std::string_view>;
  const struct {
    S benchmark, timer_ms, max_count;
    bool enabled;
    std::uint64_t timer;
    std::uint32_t max;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, 4, 1000},
      {"", "abc", "+10", true, 4, 10},
      {"x", "-5", "0", true, 4, 0},
      {"x", "+7", "4294967296", true, 7, 1000},
      {"x", "18446744073709551616", "x", true, 4, 1000},  // overflows: the default
      {"\xFF", "18446744073709551615", "", false, 18446744073709551615u, 1000},
  };
  for (const auto& c : cases) {
    const auto s = BenchmarkSettings::from(c.benchmark, "", std::nullopt, c.timer_ms, c.max_count);
    EXPECT_EQ(s.enabled, c.enabled);
    // With these arguments every case is timer-based and never count-based.
    EXPECT_TRUE(s.timer_based);
    EXPECT_FALSE(s.count_based);
    EXPECT_EQ(s.timer_ms, c.timer);
    EXPECT_EQ(s.max_count, c.max);
  }
  // An interval too long for the clock saturates instead of wrapping.
  BenchmarkSettings s;
  // The largest millisecond count as an interval must exceed a century without wrapping negative,
  // so adding it to now still lands later than now.
  s.timer_ms = 18446744073709551615u;
  EXPECT_GT(s.interval(), std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(Clock::now() + s.interval(), Clock::now());
  s.timer_ms = 4;
  EXPECT_EQ(s.interval(), std::chrono::milliseconds(4));
}

TEST(CorelinkBenchmark, StatisticsOfAWindow) {
  using std::chrono::milliseconds;
  std::vector<Clock::duration> even = {milliseconds(3), milliseconds(1)};
  const auto e = sample_stats(even);
  ASSERT_TRUE(e);
  // With an even count the median is the mean of the two middle values: 1 and 3 give 2.
  EXPECT_EQ(e->median, milliseconds(2));
  EXPECT_EQ(e->avg, milliseconds(2));
  EXPECT_EQ(e->min, milliseconds(1));
  EXPECT_EQ(e->max, milliseconds(3));
  std::vector<Clock::duration> odd = {milliseconds(9), milliseconds(1), milliseconds(4)};
  // With an odd count it is the middle value after ordering: 1, 4, 9 give 4, and the sum is 14.
  EXPECT_EQ(sample_stats(odd)->median, milliseconds(4));
  EXPECT_EQ(sample_stats(odd)->sum, milliseconds(14));
  std::vector<Clock::duration> none;
  // An empty window has no statistics; 1234 µs formats as milliseconds with three decimals.
  EXPECT_FALSE(sample_stats(none));
  EXPECT_EQ(format_duration(std::chrono::microseconds(1234)), "1.234ms");
}

}  // namespace
