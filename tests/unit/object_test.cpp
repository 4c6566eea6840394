// DictionaryObject: structure (adding and removing subindices, the entry count), reads and writes
// with their checks, callbacks and change notifications, the listings, and copies. Also the
// notification channel the observers are made of.
#include "odstore/object.hpp"

#include "common/log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace odstore;

// The key each test object gets. The mirror drain helper and the log checks compare against it.
constexpr const char* kKey = "Device/Sensor";

// Every object gets name "Sensor" and comment "front panel", which the listing and copy tests
// expect back. The storage tests pass a counting context here; the others leave it null.
DictionaryObject make_object(ObjectKind kind, std::shared_ptr<SharedServerContext> ctx = nullptr) {
  return DictionaryObject(kKey, kind, "Sensor", "front panel", std::move(ctx));
}

// Builds a subindex whose data type follows the value's variant and whose default is that type's
// zero value. Listings therefore show a zero default unless a test overrides it. Retention
// defaults to 1, so an unchecked changing write returns 1.
std::unique_ptr<Subindex> entry(SubindexValue value, Access access = Access::ReadWrite,
                                Retention retention = 1) {
  auto sub = std::make_unique<Subindex>();
  sub->data_type = data_type_of(value);
  sub->default_value = zero_value(sub->data_type);
  sub->value = std::move(value);
  sub->access = access;
  sub->retention = retention;
  sub->name = "entry";
  return sub;
}

// Sets the declared type and default apart from the value. This is how tests build entries whose
// value or default disagrees with the declared type.
std::unique_ptr<Subindex> typed_entry(DataType type, SubindexValue value, SubindexValue def) {
  auto sub = entry(std::move(value));
  sub->data_type = type;
  sub->default_value = std::move(def);
  return sub;
}

// Subindex numbers in the order the listing gives them, for comparing which entries a listing
// holds.
std::vector<std::uint8_t> numbers_of(const std::vector<SubindexDef>& defs) {
  std::vector<std::uint8_t> out;
  for (const auto& d : defs) out.push_back(d.subindex);
  return out;
}

// The entry count lives in three places that must agree.
void expect_entry_count(const DictionaryObject& obj, std::uint8_t n) {
  EXPECT_EQ(obj.highest_subindex(), n);
  // Slot 0 of an ARRAY or RECORD is the automatic entry count. Asserting that the view exists
  // first stops the value checks from running on an empty slot.
  const SubindexView zero = obj.slot(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.value(), SubindexValue(n));
  EXPECT_EQ(zero.default_value(), SubindexValue(n));
}

// Collects every notification queued so far and leaves the channel empty for the next check.
std::vector<Notification> drain(NotificationChannel::Receiver& rx) {
  std::vector<Notification> out;
  rx.drain(out);
  return out;
}

// The tag the tests give an object's mirror observer.
constexpr std::uint32_t kMirrorTag = 0x12345;

// What a mirror observer tagged kMirrorTag heard, as notifications of `key`.
std::vector<Notification> drain(MirrorReceiver& rx, std::string_view key = kKey) {
  // A mirror record carries only a tag, a subindex and a value. The caller supplies the key so the
  // records compare directly with observer notifications, and each record must carry kMirrorTag.
  std::vector<MirrorRecord> records;
  rx.drain(records);
  std::vector<Notification> out;
  for (const auto& r : records) {
    EXPECT_EQ(r.tag, kMirrorTag);
    out.push_back({std::string(key), r.subindex, r.value()});
  }
  return out;
}

// Shorthand for a notification of the given key, subindex and value.
Notification record(std::string key, std::uint8_t s, SubindexValue v) {
  return Notification{std::move(key), s, std::move(v)};
}

// Captures the WARN lines of the object library written while it lives.
class WarnCapture {
 public:
  // NO_COLOR keeps colour codes out of the captured text so the substring checks can match. The
  // logger is installed at Warn level with no filter, and stdout is captured from here until
  // stop().
  WarnCapture() {
    setenv("NO_COLOR", "1", 1);
    EXPECT_TRUE(logging::install(
        {.default_level = logging::Level::Warn, .filter_env = "", .directives = ""}));
    testing::internal::CaptureStdout();
  }
  std::string stop() {
    // Flushes before reading the capture so lines still in stdout's buffer are included.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// ---------------------------------------------------------------------------------------------
// Structure

TEST(DictionaryObjectStructure, NewObjectsHaveTheAutomaticEntryCountOnlyWhenNotVar) {
  // A VAR starts with no subindex at all, not even 0, so all 256 slot numbers are empty.
  const auto var = make_object(ObjectKind::var());
  for (int s = 0; s < 256; ++s) EXPECT_FALSE(var.slot(static_cast<std::uint8_t>(s)));

  // ARRAY and RECORD both start with exactly one entry: subindex 0, a read-only UNSIGNED8 "Number
  // of Entries" with retention 0, value 0 and default 0.
  for (ObjectKind kind : {ObjectKind::array(DataType::Real32), ObjectKind::record()}) {
    const auto obj = make_object(kind);
    const auto defs = obj.contents(false);
    ASSERT_EQ(defs.size(), 1u);
    const SubindexDef expected{0,
                               "Number of Entries",
                               "",
                               DataType::Unsigned8,
                               Access::ReadOnly,
                               0,
                               std::uint8_t{0},
                               std::uint8_t{0}};
    EXPECT_EQ(defs[0], expected);
    EXPECT_EQ(obj.kind(), kind);
  }
}

// Each case breaks two rules at once, and the expected error shows which check runs first.
// Existence comes before the VAR rule and before type. The VAR nonzero rule and the ARRAY gap rule
// come before type. The ARRAY element type comes before the value's variant. Both value and
// default must match the declared type.
TEST(DictionaryObjectStructure, AddChecksInOrder) {
  const auto u8 = DataType::Unsigned8;
  const struct {
    const char* what;
    ObjectKind kind;
    std::vector<std::uint8_t> existing;  // entries added first (Uint8)
    std::uint8_t s;
    std::function<std::unique_ptr<Subindex>()> sub;
    ObjectError expected;
  } cases[] = {
      {"0 to RECORD",
       ObjectKind::record(),
       {},
       0,
       [] { return entry(std::uint8_t{1}); },
       ObjectError::SubindexAlreadyExists},
      {"1 to VAR",
       ObjectKind::var(),
       {},
       1,
       [] { return entry(std::uint8_t{1}); },
       ObjectError::InvalidSubindex},
      {"1 to VAR, wrong type too",
       ObjectKind::var(),
       {},
       1,
       [] { return typed_entry(DataType::Unsigned8, std::uint16_t{1}, std::uint8_t{0}); },
       ObjectError::InvalidSubindex},
      {"0 to VAR twice",
       ObjectKind::var(),
       {0},
       0,
       [] { return entry(std::uint8_t{1}); },
       ObjectError::SubindexAlreadyExists},
      {"taken RECORD slot, wrong type too",
       ObjectKind::record(),
       {3},
       3,
       [] { return typed_entry(DataType::Unsigned8, std::uint16_t{1}, std::uint8_t{0}); },
       ObjectError::SubindexAlreadyExists},
      {"ARRAY gap",
       ObjectKind::array(u8),
       {1, 2, 3},
       5,
       [] { return entry(std::uint8_t{1}); },
       ObjectError::ArrayCannotHaveGaps},
      {"ARRAY gap of another type",
       ObjectKind::array(u8),
       {1, 2, 3},
       5,
       [] { return entry(std::uint16_t{1}); },
       ObjectError::ArrayCannotHaveGaps},
      {"ARRAY entry of another type",
       ObjectKind::array(u8),
       {1, 2, 3},
       4,
       [] { return entry(std::uint16_t{1}); },
       ObjectError::ArrayValuesMustHaveTheSameType},
      {"ARRAY entry typed right, value wrong",
       ObjectKind::array(u8),
       {1, 2, 3},
       4,
       [] { return typed_entry(DataType::Unsigned8, std::uint16_t{1}, std::uint8_t{0}); },
       ObjectError::WrongDataType},
      {"value Uint8 for UNSIGNED16",
       ObjectKind::record(),
       {},
       1,
       [] { return typed_entry(DataType::Unsigned16, std::uint8_t{1}, std::uint16_t{0}); },
       ObjectError::WrongDataType},
      {"default Uint8 for UNSIGNED16",
       ObjectKind::var(),
       {},
       0,
       [] { return typed_entry(DataType::Unsigned16, std::uint16_t{1}, std::uint8_t{0}); },
       ObjectError::WrongDataType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto obj = make_object(c.kind);
    for (std::uint8_t s : c.existing) ASSERT_TRUE(obj.add_subindex(s, entry(std::uint8_t{s})).ok());
    // Snapshot of the encoded description, so a failed add must leave the object unchanged byte
    // for byte.
    const auto before = encode_to_string(obj.describe(false, false));

    auto result = obj.add_subindex(c.s, c.sub());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(encode_to_string(obj.describe(false, false)), before)
        << "a failed add changes nothing";
  }
}

// Subindex 0 of an ARRAY or RECORD cannot be removed even though it exists. An absent entry gives
// SubindexDoesNotExist. In an ARRAY only the last entry may go, so removing 1 or 2 of {1, 2, 3}
// would leave a gap.
TEST(DictionaryObjectStructure, RemoveChecksInOrder) {
  const struct {
    const char* what;
    ObjectKind kind;
    std::vector<std::uint8_t> existing;
    std::uint8_t s;
    ObjectError expected;
  } cases[] = {
      {"0 of ARRAY", ObjectKind::array(DataType::Unsigned8), {1}, 0, ObjectError::InvalidSubindex},
      {"0 of RECORD", ObjectKind::record(), {1}, 0, ObjectError::InvalidSubindex},
      {"empty VAR", ObjectKind::var(), {}, 0, ObjectError::SubindexDoesNotExist},
      {"absent RECORD entry", ObjectKind::record(), {1}, 5, ObjectError::SubindexDoesNotExist},
      {"absent ARRAY entry",
       ObjectKind::array(DataType::Unsigned8),
       {1},
       4,
       ObjectError::SubindexDoesNotExist},
      {"middle of ARRAY",
       ObjectKind::array(DataType::Unsigned8),
       {1, 2, 3},
       2,
       ObjectError::ArrayCannotHaveGaps},
      {"first of ARRAY",
       ObjectKind::array(DataType::Unsigned8),
       {1, 2, 3},
       1,
       ObjectError::ArrayCannotHaveGaps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto obj = make_object(c.kind);
    for (std::uint8_t s : c.existing) ASSERT_TRUE(obj.add_subindex(s, entry(std::uint8_t{s})).ok());
    const auto before = encode_to_string(obj.describe(false, false));

    auto result = obj.remove_subindex(c.s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(encode_to_string(obj.describe(false, false)), before);
  }
}

// An ARRAY has no gaps, so its entry count equals its number of entries: three adds give 3,
// removing 3 gives 2.
TEST(DictionaryObjectStructure, ArrayEntryCountFollowsAddsAndRemoves) {
  auto obj = make_object(ObjectKind::array(DataType::Unsigned8));
  for (std::uint8_t s = 1; s <= 3; ++s) ASSERT_TRUE(obj.add_subindex(s, entry(s)).ok());
  expect_entry_count(obj, 3);

  ASSERT_TRUE(obj.remove_subindex(3).ok());
  expect_entry_count(obj, 2);
  EXPECT_EQ(numbers_of(obj.contents(false)), (std::vector<std::uint8_t>{0, 1, 2}));

  // The freed number is the next one to add again.
  ASSERT_TRUE(obj.add_subindex(3, entry(std::uint8_t{9})).ok());
  expect_entry_count(obj, 3);
  // Removing from the top down keeps the array gapless all the way to 0 entries. After that, 2 is
  // a gap and only 1 is accepted.
  for (std::uint8_t s = 3; s >= 1; --s) ASSERT_TRUE(obj.remove_subindex(s).ok());
  expect_entry_count(obj, 0);
  EXPECT_EQ(obj.add_subindex(2, entry(std::uint8_t{0})).error(), ObjectError::ArrayCannotHaveGaps);
  ASSERT_TRUE(obj.add_subindex(1, entry(std::uint8_t{0})).ok());
  expect_entry_count(obj, 1);
}

// Subindices 1 through 255 fill the array, giving count 255 and 256 listed entries including
// subindex 0.
TEST(DictionaryObjectStructure, FullArrayEndsAt255) {
  auto obj = make_object(ObjectKind::array(DataType::Boolean));
  for (int s = 1; s <= 255; ++s)
    ASSERT_TRUE(obj.add_subindex(static_cast<std::uint8_t>(s), entry(true)).ok()) << s;
  expect_entry_count(obj, 255);
  // The next number wraps to 0, which is taken.
  EXPECT_EQ(obj.add_subindex(0, entry(true)).error(), ObjectError::SubindexAlreadyExists);
  expect_entry_count(obj, 255);
  EXPECT_EQ(obj.contents(false).size(), 256u);
}

// A RECORD's count is its highest present subindex, not how many entries it has: entries {2, 7}
// give 7. Removing 7 drops the count to 2, and removing 2 drops it to 0.
TEST(DictionaryObjectStructure, RecordEntryCountIsTheHighestEntry) {
  {
    auto obj = make_object(ObjectKind::record());
    ASSERT_TRUE(obj.add_subindex(7, entry(std::uint8_t{7})).ok());
    ASSERT_TRUE(obj.add_subindex(2, entry(std::uint8_t{2})).ok());
    expect_entry_count(obj, 7);
    ASSERT_TRUE(obj.remove_subindex(7).ok());
    expect_entry_count(obj, 2);
    ASSERT_TRUE(obj.remove_subindex(2).ok());
    expect_entry_count(obj, 0);
  }
  {
    // Removing 255 brings the count back to 7. The count is recomputed from the entries that
    // remain, not restored from an earlier value.
    auto obj = make_object(ObjectKind::record());
    ASSERT_TRUE(obj.add_subindex(2, entry(std::uint8_t{2})).ok());
    ASSERT_TRUE(obj.add_subindex(7, entry(std::uint8_t{7})).ok());
    ASSERT_TRUE(obj.add_subindex(4, entry(std::uint8_t{4})).ok());
    expect_entry_count(obj, 7);
    ASSERT_TRUE(obj.remove_subindex(4).ok());  // below the highest: no change
    expect_entry_count(obj, 7);
    ASSERT_TRUE(obj.add_subindex(255, entry(std::uint8_t{1})).ok());
    expect_entry_count(obj, 255);
    ASSERT_TRUE(obj.remove_subindex(255).ok());
    expect_entry_count(obj, 7);
    EXPECT_EQ(numbers_of(obj.contents(false)), (std::vector<std::uint8_t>{0, 2, 7}));
  }
}

// A VAR's only entry is subindex 0, which holds the value itself. Its highest subindex stays 0,
// and set_entry_count has no effect on it.
TEST(DictionaryObjectStructure, VarUsesSubindexZeroOnly) {
  auto obj = make_object(ObjectKind::var());
  ASSERT_TRUE(obj.add_subindex(0, entry(std::int32_t{-5})).ok());
  EXPECT_EQ(obj.highest_subindex(), 0);
  obj.set_entry_count(9);  // no entry count on a VAR
  EXPECT_EQ(obj.highest_subindex(), 0);
  EXPECT_EQ(*obj.get_subindex_value(0, true), SubindexValue(std::int32_t{-5}));

  // After its one entry is removed, a VAR lists nothing, because it has no automatic entry count
  // to fall back on.
  ASSERT_TRUE(obj.remove_subindex(0).ok());
  EXPECT_EQ(obj.get_subindex_value(0, false).error(), ObjectError::SubindexDoesNotExist);
  EXPECT_TRUE(obj.contents(false).empty());
}

// ---------------------------------------------------------------------------------------------
// Reads and writes

TEST(DictionaryObjectValues, TypeAndAccessChecks) {
  // Subindex 1 is read-only UNSIGNED8 5. Subindex 2 is write-only UNSIGNED16 42 with default 7.
  // Subindex 3 is read-write UNSIGNED8 5.
  auto obj = make_object(ObjectKind::record());
  ASSERT_TRUE(obj.add_subindex(1, entry(std::uint8_t{5}, Access::ReadOnly)).ok());
  auto write_only = entry(std::uint16_t{42}, Access::WriteOnly);
  write_only->default_value = std::uint16_t{7};
  ASSERT_TRUE(obj.add_subindex(2, std::move(write_only)).ok());
  ASSERT_TRUE(obj.add_subindex(3, entry(std::uint8_t{5}, Access::ReadWrite)).ok());

  // Missing slots.
  EXPECT_EQ(obj.get_subindex_value(9, false).error(), ObjectError::SubindexDoesNotExist);
  // A missing subindex is refused whatever the value's type.
  EXPECT_EQ(obj.set_subindex_value(9, std::uint8_t{1}, false, true).error(),
            ObjectError::SubindexDoesNotExist);

  // Type: the variant must match exactly, nothing is stored otherwise.
  EXPECT_EQ(obj.set_subindex_value(3, std::uint16_t{6}, false, true).error(),
            ObjectError::WrongDataType);
  // The variant must match exactly, with no widening or change of sign: int8 6 is refused by an
  // UNSIGNED8 slot just as uint16 6 is, and 5 stays stored.
  EXPECT_EQ(obj.set_subindex_value(3, std::int8_t{6}, false, true).error(),
            ObjectError::WrongDataType);
  EXPECT_EQ(*obj.get_subindex_value(3, true), SubindexValue(std::uint8_t{5}));

  // ReadOnly: checked writes refused (before the type check), unchecked ones accepted.
  EXPECT_EQ(obj.set_subindex_value(1, std::uint8_t{6}, true, true).error(),
            ObjectError::SubindexIsReadOnly);
  // The access check runs before the type check: a uint16 written to the read-only UNSIGNED8 still
  // gets SubindexIsReadOnly.
  EXPECT_EQ(obj.set_subindex_value(1, std::uint16_t{6}, true, true).error(),
            ObjectError::SubindexIsReadOnly);
  EXPECT_EQ(*obj.get_subindex_value(1, true), SubindexValue(std::uint8_t{5}));
  // The unchecked write succeeds and returns 1, the retention entry() gave the subindex.
  EXPECT_EQ(*obj.set_subindex_value(1, std::uint8_t{6}, false, true), 1);
  EXPECT_EQ(*obj.get_subindex_value(1, true), SubindexValue(std::uint8_t{6}));
  // The entry count at subindex 0 is read-only to checked writes as well.
  EXPECT_EQ(obj.set_subindex_value(0, std::uint8_t{1}, true, true).error(),
            ObjectError::SubindexIsReadOnly);

  // WriteOnly: checked writes accepted, checked reads refused, listings show the default.
  EXPECT_EQ(*obj.set_subindex_value(2, std::uint16_t{43}, true, true), 1);
  // The access check refuses only checked reads; the unchecked read returns the freshly written
  // 43.
  EXPECT_EQ(obj.get_subindex_value(2, true).error(), ObjectError::SubindexIsWriteOnly);
  EXPECT_EQ(*obj.get_subindex_value(2, false), SubindexValue(std::uint16_t{43}));

  // Returns an empty SubindexValue when the subindex is not listed, so a missing entry fails the
  // comparison.
  const auto find = [](const std::vector<SubindexDef>& defs, std::uint8_t s) {
    for (const auto& d : defs)
      if (d.subindex == s) return d.value;
    return SubindexValue();
  };
  // A first argument of true shows a write-only entry as its default (7), and false shows the
  // stored 43. A second describe argument of true drops only the entry count, leaving subindex 2
  // in place.
  EXPECT_EQ(find(obj.contents(true), 2), SubindexValue(std::uint16_t{7}));
  EXPECT_EQ(find(obj.describe(true, false).subindices, 2), SubindexValue(std::uint16_t{7}));
  EXPECT_EQ(find(obj.contents(false), 2), SubindexValue(std::uint16_t{43}));
  EXPECT_EQ(find(obj.describe(false, true).subindices, 2), SubindexValue(std::uint16_t{43}));
}

// A RECORD with observers and a mirror observer attached.
class ObservedObject : public ::testing::Test {
 protected:
  // Two plain channels observe the object. Their senders are kept so add() can register them again
  // after each structure change. The mirror observer is tagged kMirrorTag.
  void SetUp() override {
    auto [tx1, rx1] = NotificationChannel::make();
    auto [tx2, rx2] = NotificationChannel::make();
    first_sender = tx1;
    second_sender = tx2;
    obj.observers().push_back(tx1);
    obj.observers().push_back(tx2);
    obj.mirror_observer() = mirror.observer(kMirrorTag);
    first = std::move(rx1);
    second = std::move(rx2);
  }

  // Adds a subindex. The new shape ends the object's observers: both observe it again.
  bool add(std::uint8_t s, std::unique_ptr<Subindex> sub) {
    // A refused add changes no structure, so the observers stay as they were and are not added
    // again.
    if (!obj.add_subindex(s, std::move(sub)).ok()) return false;
    obj.add_observer(first_sender);
    obj.add_observer(second_sender);
    return true;
  }

  template <class Receiver>
  void expect_heard(Receiver& rx, const std::vector<Notification>& expected) {
    EXPECT_EQ(drain(rx), expected);
  }

  // A fresh RECORD keyed kKey for each test, with no subindices but its entry count.
  DictionaryObject obj = make_object(ObjectKind::record());
  NotificationChannel::Receiver first;
  NotificationChannel::Receiver second;
  ChangeObserver first_sender, second_sender;
  MirrorReceiver mirror;
};

// Entries use retention 2, so a changing write returns 2 and a write that stores nothing returns
// 0.
TEST_F(ObservedObject, EqualValuesAreNeitherStoredNorNotified) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each value is written twice: `first_changes` and `repeat_changes` tell which write counts.
  const struct {
    const char* what;
    SubindexValue stored;
    SubindexValue written;
    bool first_changes;
    bool repeat_changes;
  } cases[] = {
      {"same integer", std::uint8_t{5}, std::uint8_t{5}, false, false},
      {"same string", std::string("abc"), std::string("abc"), false, false},
      {"negative zero over zero", 0.0, -0.0, false, false},
      {"same bool", false, false, false, false},
      {"other integer", std::uint8_t{5}, std::uint8_t{6}, true, false},
      {"other string", std::string("abc"), std::string("abd"), true, false},
      {"NaN over NaN", nan, nan, true, true},  // a NaN never equals the stored one
  };
  // Each case uses its own subindex starting at 1, so entries from earlier cases stay untouched.
  std::uint8_t s = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(add(s, entry(c.stored, Access::ReadWrite, 2)));
    // The value is written twice. For "other integer", 5 becomes 6 and returns 2 with
    // notifications, then writing 6 again returns 0 silently. NaN differs from the stored NaN both
    // times, so both writes count.
    for (bool changes : {c.first_changes, c.repeat_changes}) {
      auto flag = obj.set_subindex_value(s, c.written, true, true);
      ASSERT_TRUE(flag.ok());
      EXPECT_EQ(*flag, changes ? 2 : 0);
      // Compared through debug_string, because NaN never equals itself and -0.0 equals 0.0.
      // Variant equality would fail on the first case and hide the second.
      EXPECT_EQ(debug_string(*obj.get_subindex_value(s, true)),
                debug_string(c.first_changes ? c.written : c.stored));
      // All three receivers must agree. The mirror hears too, because these writes pass true as
      // the mirror argument.
      for (const auto& heard : {drain(first), drain(second), drain(mirror)}) {
        if (!changes) {
          EXPECT_TRUE(heard.empty());
          continue;
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].key, kKey);
        EXPECT_EQ(heard[0].subindex, s);
        EXPECT_EQ(debug_string(heard[0].value), debug_string(c.written));
      }
    }
    ++s;
  }
}

// Retentions 0, 1 and 2 go to subindices 10, 11 and 12, and each changing write returns that
// retention.
TEST_F(ObservedObject, ReplicationFlagIsTheRetentionOfAChangedSubindex) {
  for (Retention retention : {0, 1, 2}) {
    SCOPED_TRACE(int{retention});
    const auto s = static_cast<std::uint8_t>(10 + retention);
    ASSERT_TRUE(add(s, entry(std::int64_t{0}, Access::ReadWrite, retention)));
    EXPECT_EQ(*obj.set_subindex_value(s, std::int64_t{-9}, true, true), retention);
    EXPECT_EQ(*obj.get_subindex_value(s, true), SubindexValue(std::int64_t{-9}));
    // Volatile subindices are not replicated, but observers still hear the change.
    expect_heard(first, {{kKey, s, std::int64_t{-9}}});
    expect_heard(second, {{kKey, s, std::int64_t{-9}}});
    expect_heard(mirror, {{kKey, s, std::int64_t{-9}}});
  }
}

TEST_F(ObservedObject, MirrorHearsOnlyMirroredWritesAndClosedObserversAreSkipped) {
  ASSERT_TRUE(add(1, entry(std::uint32_t{0})));
  ASSERT_TRUE(add(2, entry(std::uint32_t{0})));

  // The fourth argument controls only the mirror. The first and third writes pass false, so the
  // mirror hears just subindex 2, while both observers hear all three writes in order.
  EXPECT_EQ(*obj.set_subindex_value(1, std::uint32_t{1}, false, false), 1);
  EXPECT_EQ(*obj.set_subindex_value(2, std::uint32_t{2}, false, true), 1);
  EXPECT_EQ(*obj.set_subindex_value(1, std::uint32_t{3}, false, false), 1);
  const std::vector<Notification> all{
      {kKey, 1, std::uint32_t{1}}, {kKey, 2, std::uint32_t{2}}, {kKey, 1, std::uint32_t{3}}};
  expect_heard(first, all);
  expect_heard(second, all);
  expect_heard(mirror, {{kKey, 2, std::uint32_t{2}}});

  // A gone receiver drops its copy; the others still get theirs.
  first.close();
  // The object still holds the closed sender; closing only marks it, and pruning happens later in
  // add_observer.
  EXPECT_TRUE(obj.observers()[0].is_closed());
  EXPECT_EQ(*obj.set_subindex_value(1, std::uint32_t{4}, false, true), 1);
  expect_heard(second, {{kKey, 1, std::uint32_t{4}}});
  expect_heard(mirror, {{kKey, 1, std::uint32_t{4}}});

  // Without a mirror observer, mirrored writes just skip it.
  obj.mirror_observer().reset();
  // With no mirror observer, a mirrored write still succeeds and still reaches the remaining
  // observer.
  EXPECT_EQ(*obj.set_subindex_value(1, std::uint32_t{5}, false, true), 1);
  expect_heard(second, {{kKey, 1, std::uint32_t{5}}});
}

// A raw write acts as the plain write of the value raw_value() reads from the bytes: the same
// result, stored value and notifications, each case written twice; the mirror hears neither.
TEST_F(ObservedObject, RawWritesActAsTheWriteOfTheValueTheBytesGive) {
  // Entries are read-only with retention 2. The reference applies the plain write with access
  // checks and mirroring off, so a raw write must act as such an unchecked, unmirrored write.
  const struct {
    const char* what;
    SubindexValue stored;
    std::string bytes;
  } cases[] = {
      {"bool, same", false, std::string(1, '\0')},
      {"bool, any other byte is true", false, "\x02"},
      {"int8, negative", std::int8_t{0}, "\xff"},
      {"int16, same negative", std::int16_t{-1}, "\xff\xff"},
      {"int32, lowest", std::int32_t{5}, std::string("\0\0\0\x80", 4)},
      {"int64, negative", std::int64_t{0}, "\xfe\xff\xff\xff\xff\xff\xff\xff"},
      {"uint8, same", std::uint8_t{7}, "\x07"},
      {"uint16, too short", std::uint16_t{0}, "\x01"},
      {"uint32, too long", std::uint32_t{0}, "\x01\x02\x03\x04\x05"},
      {"uint32, other", std::uint32_t{1}, std::string("\x02\0\0\0", 4)},
      {"uint64, highest", std::uint64_t{0}, "\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"float, negative zero over zero", 0.0f, std::string("\0\0\0\x80", 4)},
      {"double, NaN", 0.0, std::string("\0\0\0\0\0\0\xf8\x7f", 8)},
      {"string, invalid UTF-8", std::string("a"), "b\xff"},
  };
  // The reference object gets its own channel, and its notifications are the expected ones for
  // both of obj's observers.
  auto [tx, rx] = NotificationChannel::make();
  DictionaryObject reference = make_object(ObjectKind::record());
  std::uint8_t s = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(add(s, entry(c.stored, Access::ReadOnly, 2)));
    ASSERT_TRUE(reference.add_subindex(s, entry(c.stored, Access::ReadOnly, 2)).ok());
    reference.add_observer(tx);  // observed again in its new shape, as `obj` is
    // The second round repeats the same bytes. When the first round stored the value, the repeat
    // must also agree with the reference, typically as a 0 result with no notifications.
    for (int round = 0; round < 2; ++round) {
      const auto raw = obj.set_subindex_raw(s, c.bytes);
      // raw_value reads the bytes according to the stored value's variant. Where it yields
      // nothing, the raw write must fail with WrongDataType; otherwise both writes must return the
      // same flag.
      const auto value = raw_value(c.stored, c.bytes);
      if (!value) {
        ASSERT_FALSE(raw.ok());
        EXPECT_EQ(raw.error(), ObjectError::WrongDataType);
      } else {
        const auto plain = reference.set_subindex_value(s, *value, false, false);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(*raw, *plain);
      }
      EXPECT_EQ(debug_string(*obj.get_subindex_value(s, true)),
                debug_string(*reference.get_subindex_value(s, true)));
      // Each observer must hear what the reference's observer heard, in the same count and order,
      // compared through debug_string for NaN.
      const auto heard = drain(rx);
      for (auto* observer : {&first, &second}) {
        const auto got = drain(*observer);
        ASSERT_EQ(got.size(), heard.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].key, heard[i].key);
          EXPECT_EQ(got[i].subindex, heard[i].subindex);
          EXPECT_EQ(debug_string(got[i].value), debug_string(heard[i].value));
        }
      }
      EXPECT_TRUE(drain(mirror).empty());
    }
    ++s;
  }
}

// A write of a number's bits acts as the plain write of the value the bits give: the same result,
// stored value and notifications (observer and mirror, in order), each case written twice.
TEST(DictionaryObjectValues, NumberBitWritesActAsThePlainWriteOfTheirValue) {
  // The float NaN's 32 bits are widened to 64 so the pattern fits the bits field.
  const std::uint64_t nan32 = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
  const std::uint64_t nan64 =
      std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  // Unset fields default to read-write, checked, mirrored and no callback. The last cases vary one
  // of them at a time.
  const struct {
    const char* what;
    SubindexValue stored;
    std::uint64_t bits;
    Access access = Access::ReadWrite;
    bool check_access = true;
    bool mirror = true;
    bool with_callback = false;
  } cases[] = {
      {"bool, other", false, 1},
      {"bool, only the low byte counts", true, 0x100},
      {"bool, same", true, 1},
      {"int8, negative", std::int8_t{0}, 0xFF},
      {"int8, bits past the width ignored", std::int8_t{5}, 0xAB05},
      {"int16, negative", std::int16_t{3}, 0xFFFE},
      {"int32, lowest", std::int32_t{5}, 0x80000000},
      {"int64, negative", std::int64_t{0}, ~std::uint64_t{0}},
      {"uint8, same", std::uint8_t{7}, 7},
      {"uint16, past the width", std::uint16_t{7}, 0x10008},
      {"uint32, other", std::uint32_t{1}, 0xFFFFFFFF},
      {"uint64, highest", std::uint64_t{0}, ~std::uint64_t{0}},
      {"float, negative zero over zero", 0.0f, 0x80000000},
      {"float, NaN never equal", 1.0f, nan32},
      {"float, other", 1.0f, std::bit_cast<std::uint32_t>(2.5f)},
      {"double, NaN", 0.0, nan64},
      {"double, same", 2.0, std::bit_cast<std::uint64_t>(2.0)},
      {"read-only, checked", std::uint16_t{1}, 2, Access::ReadOnly},
      {"read-only, unchecked", std::uint16_t{1}, 2, Access::ReadOnly, false},
      {"not mirrored", std::uint32_t{1}, 2, Access::ReadWrite, true, false},
      {"write callback", std::int32_t{1}, 2, Access::ReadWrite, true, true, true},
  };
  // The object written through its bits and the one written by value, each with an observer and
  // a mirror observer; a write callback records what it is given.
  struct Watched {
    // One side of the comparison: an object with an observer and a mirror, plus the values its
    // write callback was called with.
    DictionaryObject object = make_object(ObjectKind::record());
    NotificationChannel::Receiver observer;
    MirrorReceiver mirror;
    std::vector<SubindexValue> calls;
    Watched() {
      auto [tx, rx] = NotificationChannel::make();
      object.observers().push_back(tx);
      object.mirror_observer() = mirror.observer(kMirrorTag);
      observer = std::move(rx);
    }
  };
  // Both sides get the same subindex s for each case. bits is written through set_number_bits,
  // plain through set_subindex_value.
  Watched bits, plain;
  std::uint8_t s = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (Watched* w : {&bits, &plain}) {
      auto sub = entry(c.stored, c.access, 2);
      // Each callback records into its own Watched, so the two sides' call sequences can be
      // compared afterwards.
      if (c.with_callback)
        sub->write_callback = std::make_unique<WriteCallback>(
            [w](SubindexValue v) -> common::Result<void, std::string> {
              w->calls.push_back(std::move(v));
              return {};
            });
      ASSERT_TRUE(w->object.add_subindex(s, std::move(sub)).ok());
    }
    for (int round = 0; round < 2; ++round) {
      // The variant's index is the type code that number_value and encode_number take. The value
      // lambda of the model test shows the order: 0 bool, 1 to 4 signed 8 to 64 bits, 5 to 8
      // unsigned, 9 float, 10 double.
      const auto type = static_cast<std::uint8_t>(c.stored.index());
      const auto slot = bits.object.number_slot(s);
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot.has_write_callback(), c.with_callback);
      // The reference write stores whatever detail::number_value builds from the bits.
      // set_number_bits must therefore take from the bits exactly what number_value takes, for
      // example in "int8, bits past the width ignored".
      const auto by_bits = bits.object.set_number_bits(slot, c.bits, c.check_access, c.mirror);
      const auto by_value = plain.object.set_subindex_value(s, detail::number_value(type, c.bits),
                                                            c.check_access, c.mirror);
      // Both succeed or both fail with the same error. "read-only, checked" makes both fail with
      // SubindexIsReadOnly, while the unchecked variant lets both store.
      ASSERT_EQ(by_bits.ok(), by_value.ok());
      if (by_bits.ok()) {
        EXPECT_EQ(*by_bits, *by_value);
      } else {
        EXPECT_EQ(by_bits.error(), by_value.error());
      }
      EXPECT_EQ(debug_string(*bits.object.get_subindex_value(s, false)),
                debug_string(*plain.object.get_subindex_value(s, false)));
      // Beyond the decoded value, the raw bits each slot keeps must be identical.
      EXPECT_EQ(bits.object.number_slot(s).bits(), plain.object.number_slot(s).bits());
      const std::pair<std::vector<Notification>, std::vector<Notification>> heard[] = {
          {drain(bits.observer), drain(plain.observer)}, {drain(bits.mirror), drain(plain.mirror)}};
      for (const auto& [got, expected] : heard) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].key, expected[i].key);
          EXPECT_EQ(got[i].subindex, expected[i].subindex);
          EXPECT_EQ(debug_string(got[i].value), debug_string(expected[i].value));
        }
      }
      // With a write callback, both sides must have passed the same values to it, round by round.
      ASSERT_EQ(bits.calls.size(), plain.calls.size());
      for (std::size_t i = 0; i < bits.calls.size(); ++i)
        EXPECT_EQ(debug_string(bits.calls[i]), debug_string(plain.calls[i]));
    }
    ++s;
  }
  // Strings, read callbacks and absent subindices have no number slot.
  ASSERT_TRUE(bits.object.add_subindex(100, entry(std::string("text"))).ok());
  // Number slots exist only for numeric subindices without a read callback. The string at 100, the
  // read-callback entry at 101 and the absent 102 give empty slots.
  auto read = entry(std::uint8_t{1});
  read->read_callback =
      std::make_unique<ReadCallback>([]() -> common::Result<SubindexValue, std::string> {
        return SubindexValue(std::uint8_t{2});
      });
  ASSERT_TRUE(bits.object.add_subindex(101, std::move(read)).ok());
  for (std::uint8_t other : {100, 101, 102}) EXPECT_FALSE(bits.object.number_slot(other));
}

// A slot taken from the one found before is the slot a lookup finds, and writes that subindex:
// across the presence word that ends at 63, past the last word, after a missing subindex, and
// next to a string or a read callback, which have none.
TEST(DictionaryObjectValues, ANumberSlotAfterThePreviousOneIsTheOneALookupFinds) {
  // Each value is s times 1000003, so every subindex has distinct bits and a slot that points at
  // the wrong entry shows. The largest, for 127, is 127000381, which fits in 32 bits.
  DictionaryObject object = make_object(ObjectKind::record());
  const auto value_of_s = [](std::uint8_t s) { return std::uint32_t{s} * 1000003u; };
  for (const std::uint8_t s : {1, 2, 3, 5, 7, 9, 62, 63, 64, 65, 127})
    ASSERT_TRUE(object.add_subindex(s, entry(SubindexValue(value_of_s(s)))).ok());
  ASSERT_TRUE(object.add_subindex(4, entry(std::string("text"))).ok());
  auto read = entry(std::uint32_t{1});
  read->read_callback =
      std::make_unique<ReadCallback>([]() -> common::Result<SubindexValue, std::string> {
        return SubindexValue(std::uint32_t{2});
      });
  ASSERT_TRUE(object.add_subindex(6, std::move(read)).ok());

  // Subindex 4 holds a string and 6 has a read callback. 8, 10, 66 and 128 are absent, and 63, 64
  // and 65 straddle the presence-word boundary.
  const struct {
    std::uint8_t previous, s;
    bool found;
  } cases[] = {
      {1, 2, true},    {2, 3, true},     {3, 4, false},     {4, 5, true},    // a string between
      {5, 6, false},   {6, 7, true},                                         // a read callback
      {7, 8, false},   {8, 9, true},     {9, 10, false},                     // 8 and 10 missing
      {62, 63, true},  {63, 64, true},   {64, 65, true},    {63, 65, true},  // the word boundary
      {65, 66, false}, {126, 127, true}, {127, 128, false},                  // past the last word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << unsigned{c.previous} << " -> " << unsigned{c.s});
    // The previous slot may itself be empty, as for 4, 6, 8, 65 and 126, and the lookup from it
    // must still match the plain lookup.
    const auto previous = object.number_slot(c.previous);
    const auto got = object.number_slot(c.s, previous);
    const auto want = object.number_slot(c.s);
    ASSERT_EQ(bool(want), c.found);
    ASSERT_EQ(bool(got), c.found);
    if (!c.found) continue;
    EXPECT_EQ(got.subindex(), c.s);
    EXPECT_EQ(got.type(), want.type());
    EXPECT_EQ(got.bits(), want.bits());
    EXPECT_EQ(got.bits(), value_of_s(c.s));
    // The slot is that subindex's entry: writing through it changes that subindex only.
    const std::uint32_t written = value_of_s(c.s) + 1;
    // Writing value plus one through the slot must change subindex s alone. The previous slot
    // still reads its own bits afterwards.
    ASSERT_TRUE(object.set_number_bits(got, written, true, false).ok());
    EXPECT_EQ(*object.get_subindex_value(c.s, false), SubindexValue(written));
    if (previous) {
      EXPECT_EQ(previous.bits(), value_of_s(c.previous));
    }
    // Restores the original value, so later cases that use this subindex as their previous one see
    // value_of_s again.
    ASSERT_TRUE(object.set_number_bits(got, value_of_s(c.s), true, false).ok());
  }
  // An empty slot is written nowhere.
  const auto none = object.set_number_bits(object.number_slot(4), 1, true, false);
  // The string at 4 has no number slot, and writing through that empty slot fails instead of
  // landing in some other subindex.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ObjectError::SubindexDoesNotExist);
}

// A number encodes from its stored bits exactly as its value does, whatever lies past its width.
TEST(DictionaryObjectValues, NumbersEncodeFromTheirBitsAsTheirValues) {
  // Sign and all-ones edges at each integer width, a mixed 64-bit pattern, and the bit patterns of
  // -0.0f and 1.5. Wider patterns also test that bits past a type's width leave its encoding
  // unchanged.
  const std::uint64_t patterns[] = {0,
                                    1,
                                    0x7F,
                                    0x80,
                                    0xFF,
                                    0x7FFF,
                                    0x8000,
                                    0xFFFF,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x7FFFFFFFFFFFFFFF,
                                    0x8000000000000000,
                                    ~std::uint64_t{0},
                                    0xDEADBEEFCAFEBABE,
                                    std::bit_cast<std::uint32_t>(-0.0f),
                                    std::bit_cast<std::uint64_t>(1.5)};
  // Type codes 0 through 10 cover every numeric variant; the string variant comes after them and
  // has no number encoding.
  for (std::uint8_t type = 0; type < 11; ++type) {
    for (const std::uint64_t bits : patterns) {
      SCOPED_TRACE(testing::Message() << "type " << int{type} << " bits " << std::hex << bits);
      // The buffer is sized to the largest number encoding; encode_number returns how many bytes
      // it filled.
      char out[detail::kMaxNumberEncoding];
      const std::size_t n = detail::encode_number(type, bits, out);
      EXPECT_EQ(std::string(out, n), encode_to_string(detail::number_value(type, bits)));
    }
  }
}

// Adding an observer prunes every closed one (keeping the order of the rest) and never lets one
// channel observe an object twice.
TEST_F(ObservedObject, AddingAnObserverPrunesClosedOnesAndIgnoresDuplicates) {
  ASSERT_TRUE(add(1, entry(std::uint32_t{0})));
  // Copies the second observer before the first is closed, to check later which observers survived
  // the pruning.
  const ChangeObserver second_sender = obj.observers()[1];
  first.close();
  // Closing the receiver does not shrink the list; only the next add_observer removes closed
  // entries.
  ASSERT_EQ(obj.observers().size(), 2u);

  auto [tx3, rx3] = NotificationChannel::make();
  obj.add_observer(tx3);
  // The closed first observer was pruned and the new one appended after the survivor, so the order
  // is second, then tx3.
  ASSERT_EQ(obj.observers().size(), 2u) << "the closed observer is gone";
  EXPECT_TRUE(obj.observers()[0].same_channel(second_sender));
  EXPECT_TRUE(obj.observers()[1].same_channel(tx3));

  // Both channels already observe the object, so these adds change nothing.
  obj.add_observer(tx3);
  obj.add_observer(second_sender);
  EXPECT_EQ(obj.observers().size(), 2u) << "a channel observes an object once";

  EXPECT_EQ(*obj.set_subindex_value(1, std::uint32_t{7}, false, false), 1);
  expect_heard(second, {{kKey, 1, std::uint32_t{7}}});
  expect_heard(rx3, {{kKey, 1, std::uint32_t{7}}});
}

// The subindex has retention 2, yet every write below returns 0, because a callback takes the
// value instead of storing it, so nothing is replicated.
TEST_F(ObservedObject, WriteCallbackTakesEveryWriteWithoutReplication) {
  std::vector<SubindexValue> calls;
  bool refuse = false;
  auto sub = entry(std::int16_t{10}, Access::ReadWrite, 2);
  // The callback records each value and fails with "bus offline" while refuse is set.
  sub->write_callback =
      std::make_unique<WriteCallback>([&](SubindexValue v) -> common::Result<void, std::string> {
        calls.push_back(v);
        if (refuse) return common::fail(std::string("bus offline"));
        return {};
      });
  ASSERT_TRUE(add(3, std::move(sub)));

  // The stored value again: still called and notified, never replicated.
  EXPECT_EQ(*obj.set_subindex_value(3, std::int16_t{10}, true, true), 0);
  // A new value: the stored value stays as it was.
  EXPECT_EQ(*obj.set_subindex_value(3, std::int16_t{-1}, true, false), 0);
  // Observers hear both writes, including the one equal to the stored 10, and the stored value
  // stays 10. The mirror hears only the first write, the one with the mirror flag set.
  EXPECT_EQ(calls, (std::vector<SubindexValue>{std::int16_t{10}, std::int16_t{-1}}));
  EXPECT_EQ(*obj.get_subindex_value(3, true), SubindexValue(std::int16_t{10}));
  expect_heard(first, {{kKey, 3, std::int16_t{10}}, {kKey, 3, std::int16_t{-1}}});
  expect_heard(second, {{kKey, 3, std::int16_t{10}}, {kKey, 3, std::int16_t{-1}}});
  expect_heard(mirror, {{kKey, 3, std::int16_t{10}}});

  // A write refused for its type never reaches the callback.
  calls.clear();
  // The type check runs before the callback, so the refused int32 write never reaches it.
  EXPECT_EQ(obj.set_subindex_value(3, std::int32_t{1}, true, true).error(),
            ObjectError::WrongDataType);
  EXPECT_TRUE(calls.empty());

  // A failing callback: CallbackFailed, a WARN line, nothing notified.
  refuse = true;
  // The capture starts just before the failing write, so its text holds the WARN line that write
  // produces.
  WarnCapture capture;
  auto result = obj.set_subindex_value(3, std::int16_t{5}, true, true);
  const std::string log = capture.stop();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ObjectError::CallbackFailed);
  // The failing callback still ran once. No receiver hears anything, and the stored 10 is
  // unchanged.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(drain(first).empty());
  EXPECT_TRUE(drain(second).empty());
  EXPECT_TRUE(drain(mirror).empty());
  EXPECT_EQ(*obj.get_subindex_value(3, true), SubindexValue(std::int16_t{10}));
  // The WARN line names the logging module and carries the callback's error text, the object's key
  // and the subindex as fields.
  EXPECT_NE(log.find("WARN odstore::object:"), std::string::npos) << log;
  EXPECT_NE(log.find("error=\"bus offline\""), std::string::npos) << log;
  EXPECT_NE(log.find("self.key=\"Device/Sensor\""), std::string::npos) << log;
  EXPECT_NE(log.find("subindex=3"), std::string::npos) << log;
}

// Without observers the callback still runs on each write. Both writes return 0 and store nothing,
// so the VAR keeps its initial true even though false was written first.
TEST(DictionaryObjectValues, WriteCallbackWithoutObserversStillRuns) {
  auto obj = make_object(ObjectKind::var());
  int calls = 0;
  auto sub = entry(true, Access::ReadWrite, 1);
  sub->write_callback =
      std::make_unique<WriteCallback>([&](SubindexValue) -> common::Result<void, std::string> {
        ++calls;
        return {};
      });
  ASSERT_TRUE(obj.add_subindex(0, std::move(sub)).ok());
  EXPECT_EQ(*obj.set_subindex_value(0, false, false, true), 0);
  EXPECT_EQ(*obj.set_subindex_value(0, true, false, true), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*obj.get_subindex_value(0, false), SubindexValue(true));
}

TEST(DictionaryObjectValues, ReadCallbacks) {
  auto obj = make_object(ObjectKind::record());
  int good_calls = 0;
  auto good = entry(std::uint32_t{1});
  // The callback's value is returned as it is, even of another type.
  good->read_callback =
      std::make_unique<ReadCallback>([&]() -> common::Result<SubindexValue, std::string> {
        // Counts calls so the test can prove whether the access check ran before the callback.
        ++good_calls;
        return SubindexValue(std::string("live"));
      });
  ASSERT_TRUE(obj.add_subindex(1, std::move(good)).ok());
  auto bad = entry(std::uint32_t{77});
  bad->read_callback =
      std::make_unique<ReadCallback>([]() -> common::Result<SubindexValue, std::string> {
        return common::fail(std::string("no sensor"));
      });
  ASSERT_TRUE(obj.add_subindex(3, std::move(bad)).ok());
  auto hidden = entry(std::uint32_t{5}, Access::WriteOnly);
  hidden->read_callback =
      std::make_unique<ReadCallback>([&]() -> common::Result<SubindexValue, std::string> {
        ++good_calls;
        return SubindexValue(std::uint32_t{6});
      });
  ASSERT_TRUE(obj.add_subindex(4, std::move(hidden)).ok());

  // A read with a callback returns the callback's value as is, here a string from a UNSIGNED32
  // entry.
  EXPECT_EQ(*obj.get_subindex_value(1, true), SubindexValue(std::string("live")));
  EXPECT_EQ(good_calls, 1);
  EXPECT_EQ(obj.get_subindex_value(4, true).error(), ObjectError::SubindexIsWriteOnly);
  EXPECT_EQ(good_calls, 1) << "the access check comes before the callback";
  // The unchecked read of the write-only subindex does call its callback and returns 6, not the
  // stored 5.
  EXPECT_EQ(*obj.get_subindex_value(4, false), SubindexValue(std::uint32_t{6}));

  // The failing callback at 3 is hit four times under one capture: by a get, by two listings and
  // by the whole-object read.
  WarnCapture capture;
  auto failed = obj.get_subindex_value(3, true);
  const auto contents = obj.contents(false);
  const auto described = obj.describe(false, true).subindices;
  const auto values = obj.all_values();
  const std::string log = capture.stop();

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ObjectError::CallbackFailed);
  // contents(false) includes the entry count, so position 2 is subindex 3. There the failed
  // callback falls back to the stored 77.
  ASSERT_EQ(numbers_of(contents), (std::vector<std::uint8_t>{0, 1, 3, 4}));
  EXPECT_EQ(contents[1].value, SubindexValue(std::string("live")));
  EXPECT_EQ(contents[2].value, SubindexValue(std::uint32_t{77}));  // the stored value
  EXPECT_EQ(contents[3].value, SubindexValue(std::uint32_t{6}));
  // describe(false, true) drops the entry count, so position 1 is subindex 3, which also shows the
  // stored 77.
  ASSERT_EQ(numbers_of(described), (std::vector<std::uint8_t>{1, 3, 4}));
  EXPECT_EQ(described[1].value, SubindexValue(std::uint32_t{77}));
  // A whole-object read: no entry count, no access check, the stored value where the callback
  // fails.
  EXPECT_EQ(values, (std::vector<SubindexValuePair>{
                        {1, std::string("live")}, {3, std::uint32_t{77}}, {4, std::uint32_t{6}}}));

  // One line from the get (with the subindex), one each from the two listings and the
  // whole-object read (with i).
  EXPECT_NE(log.find("error=\"no sensor\" self.key=\"Device/Sensor\" subindex=3"),
            std::string::npos)
      << log;
  // Counts all WARN lines and, separately, those the three listings write with the field i in
  // place of subindex.
  std::istringstream lines(log);
  int warn_lines = 0;
  int listing_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARN odstore::object:") != std::string::npos) ++warn_lines;
    if (line.find("error=\"no sensor\" self.key=\"Device/Sensor\" i=3") != std::string::npos)
      ++listing_lines;
  }
  EXPECT_EQ(warn_lines, 4) << log;
  EXPECT_EQ(listing_lines, 3) << log;
}

// ---------------------------------------------------------------------------------------------
// Listings

TEST(DictionaryObjectListings, ContentsDescribeHeaderAndAofDefs) {
  // Subindex 1 is retained, with default 100, a name and a comment. Subindex 2 is volatile and
  // read-only, with a read callback returning 55 and default 3. Subindex 3 is write-only with
  // retention 2 and default 0 from zero_value.
  auto obj = make_object(ObjectKind::array(DataType::Integer16));
  auto retained = entry(std::int16_t{-4}, Access::ReadWrite, 1);
  retained->default_value = std::int16_t{100};
  retained->name = "Setpoint";
  retained->comment = "mV";
  ASSERT_TRUE(obj.add_subindex(1, std::move(retained)).ok());
  auto volatile_entry = entry(std::int16_t{8}, Access::ReadOnly, 0);
  volatile_entry->default_value = std::int16_t{3};
  int read_calls = 0;
  volatile_entry->read_callback =
      std::make_unique<ReadCallback>([&]() -> common::Result<SubindexValue, std::string> {
        ++read_calls;
        return SubindexValue(std::int16_t{55});
      });
  ASSERT_TRUE(obj.add_subindex(2, std::move(volatile_entry)).ok());
  ASSERT_TRUE(obj.add_subindex(3, entry(std::int16_t{9}, Access::WriteOnly, 2)).ok());

  const SubindexDef zero{0,
                         "Number of Entries",
                         "",
                         DataType::Unsigned8,
                         Access::ReadOnly,
                         0,
                         std::uint8_t{3},
                         std::uint8_t{3}};
  const SubindexDef one{1,
                        "Setpoint",
                        "mV",
                        DataType::Integer16,
                        Access::ReadWrite,
                        1,
                        std::int16_t{-4},
                        std::int16_t{100}};
  const SubindexDef two_live{
      2, "entry", "", DataType::Integer16, Access::ReadOnly, 0, std::int16_t{55}, std::int16_t{3}};
  const SubindexDef three{
      3, "entry", "", DataType::Integer16, Access::WriteOnly, 2, std::int16_t{9}, std::int16_t{0}};

  // contents(false) shows the callback's 55 for subindex 2 and the stored 9 for the write-only
  // subindex 3.
  EXPECT_EQ(obj.contents(false), (std::vector<SubindexDef>{zero, one, two_live, three}));

  const IndexDescriptor described = obj.describe(false, false);
  EXPECT_EQ(described.key, kKey);
  EXPECT_EQ(described.name, "Sensor");
  EXPECT_EQ(described.comment, "front panel");
  EXPECT_EQ(described.kind, ObjectKind::array(DataType::Integer16));
  EXPECT_EQ(described.subindices, (std::vector<SubindexDef>{zero, one, two_live, three}));
  // With a second argument of true, describe drops the entry count and keeps subindices 1 to 3.
  EXPECT_EQ(numbers_of(obj.describe(false, true).subindices), (std::vector<std::uint8_t>{1, 2, 3}));

  // The header repeats the key, kind, name and comment needed to create the object again.
  const AddIndexRequest header = obj.header();
  EXPECT_EQ(header.key, kKey);
  EXPECT_EQ(header.kind, ObjectKind::array(DataType::Integer16));
  EXPECT_EQ(header.name, "Sensor");
  EXPECT_EQ(header.comment, "front panel");

  // The append-only file gets no entry count, the default of volatile subindices, and never
  // what a read callback says.
  read_calls = 0;
  // read_calls was reset so that 0 here proves aof_defs never calls the read callback.
  const AddSubindicesRequest aof = obj.aof_defs();
  EXPECT_EQ(read_calls, 0);
  EXPECT_EQ(aof.key, kKey);
  // Only the volatile subindex changes: its value becomes the default 3. The retained entries keep
  // their stored -4 and 9.
  SubindexDef two_aof = two_live;
  two_aof.value = std::int16_t{3};
  EXPECT_EQ(aof.defs, (std::vector<SubindexDef>{one, two_aof, three}));
}

// A VAR's subindex 0 is its value, not an entry count, so listings that skip the count still keep
// it. The volatile string's aof value is the type's zero value.
TEST(DictionaryObjectListings, EntryCountIsKeptOnlyForVarInSkippingListings) {
  auto var = make_object(ObjectKind::var());
  ASSERT_TRUE(var.add_subindex(0, entry(std::string("x"), Access::ReadWrite, 0)).ok());
  EXPECT_EQ(numbers_of(var.describe(false, true).subindices), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(var.all_values(), (std::vector<SubindexValuePair>{{0, std::string("x")}}));
  const auto aof = var.aof_defs();
  ASSERT_EQ(aof.defs.size(), 1u);
  EXPECT_EQ(aof.defs[0].value, SubindexValue(std::string()));  // volatile: the default

  // An empty RECORD has nothing but its entry count, so every listing that skips the count comes
  // back empty.
  auto record = make_object(ObjectKind::record());
  EXPECT_TRUE(record.describe(true, true).subindices.empty());
  EXPECT_TRUE(record.all_values().empty());
  EXPECT_TRUE(record.aof_defs().defs.empty());
  EXPECT_EQ(record.header().kind, ObjectKind::record());
}

TEST(DictionaryObjectListings, CopyIsIndependentAndHasNoCallbacksOrObservers) {
  auto ctx = std::make_shared<SharedServerContext>();
  auto obj = make_object(ObjectKind::record(), ctx);
  int reads = 0;
  int writes = 0;
  auto sub = entry(std::uint16_t{1}, Access::ReadWrite, 1);
  sub->read_callback =
      std::make_unique<ReadCallback>([&]() -> common::Result<SubindexValue, std::string> {
        ++reads;
        return SubindexValue(std::uint16_t{500});
      });
  sub->write_callback =
      std::make_unique<WriteCallback>([&](SubindexValue) -> common::Result<void, std::string> {
        ++writes;
        return {};
      });
  ASSERT_TRUE(obj.add_subindex(5, std::move(sub)).ok());
  ASSERT_TRUE(obj.add_subindex(2, entry(std::string("two"))).ok());
  auto [tx, rx] = NotificationChannel::make();
  obj.observers().push_back(tx);
  MirrorReceiver mirrored;
  obj.mirror_observer() = mirrored.observer(kMirrorTag);

  // copy_as takes the new key and keeps name, comment, kind and the shared context pointer. It
  // drops observers, the mirror observer and both callbacks, and copies the entry count of 5.
  auto copy = obj.copy_as("Device/Copy");
  EXPECT_EQ(copy.key(), "Device/Copy");
  EXPECT_EQ(copy.name(), "Sensor");
  EXPECT_EQ(copy.comment(), "front panel");
  EXPECT_EQ(copy.kind(), ObjectKind::record());
  EXPECT_EQ(copy.redis_context().get(), ctx.get());
  EXPECT_TRUE(copy.observers().empty());
  EXPECT_FALSE(copy.mirror_observer().has_value());
  expect_entry_count(copy, 5);
  EXPECT_FALSE(copy.slot(5).has_read_callback());
  EXPECT_FALSE(copy.slot(5).has_write_callback());
  // Both aof listings hold stored values only, so the original's callbacks make no difference and
  // they compare equal.
  EXPECT_EQ(copy.aof_defs().defs, obj.aof_defs().defs);

  // Writes to the copy store the value (no callback) and reach nobody.
  EXPECT_EQ(*copy.set_subindex_value(5, std::uint16_t{9}, true, true), 1);
  // With no callback in the copy, the write stores 9 and returns the retention 1, and the read
  // gives 9 rather than 500.
  EXPECT_EQ(*copy.get_subindex_value(5, true), SubindexValue(std::uint16_t{9}));
  EXPECT_EQ(*copy.set_subindex_value(2, std::string("copy"), true, true), 1);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(drain(rx).empty());

  // The original keeps its values and its callbacks; structure changes stay apart too.
  EXPECT_EQ(obj.slot(5).value(), SubindexValue(std::uint16_t{1}));
  // slot().value() gives the original's stored 1, while get goes through its read callback and
  // gives 500.
  EXPECT_EQ(*obj.get_subindex_value(2, true), SubindexValue(std::string("two")));
  EXPECT_EQ(*obj.get_subindex_value(5, true), SubindexValue(std::uint16_t{500}));
  ASSERT_TRUE(copy.remove_subindex(5).ok());
  expect_entry_count(copy, 2);
  // Removing 5 from the copy drops only the copy's count from 5 to 2.
  expect_entry_count(obj, 5);
}

// ---------------------------------------------------------------------------------------------
// Storage

// An allocator for SharedServerContext that counts the blocks and bytes an object holds.
struct CountingAllocator {
  // Maps each live block to its size. The members are static so plain function pointers can be
  // installed in the context. The map is shared by every test, so each storage test clears it
  // first.
  static inline std::map<void*, std::size_t> live;
  static void* alloc(std::size_t size) {
    void* p = std::malloc(size);
    live[p] = size;
    return p;
  }
  static void* realloc(void* p, std::size_t size) {
    // On failure the old block remains allocated, so its entry stays in live.
    void* q = std::realloc(p, size);
    if (!q) return nullptr;
    live.erase(p);
    live[q] = size;
    return q;
  }
  static void free(void* p) {
    // Every freed block must be one this allocator handed out, and each only once.
    EXPECT_EQ(live.erase(p), 1u) << "a block the allocator did not give";
    std::free(p);
  }
  static std::size_t bytes() {
    std::size_t n = 0;
    for (const auto& [p, size] : live) n += size;
    return n;
  }
  // A fresh context whose memory functions route through the counting allocator.
  static std::shared_ptr<SharedServerContext> context() {
    auto ctx = std::make_shared<SharedServerContext>();
    ctx->memory = {&alloc, &realloc, &free};
    return ctx;
  }
};

TEST(DictionaryObjectStorage, ARecordOfNumbersTakesOneSmallBlockOfTheContextsAllocator) {
  CountingAllocator::live.clear();
  {
    auto obj = make_object(ObjectKind::record(), CountingAllocator::context());
    for (int s = 1; s <= 16; ++s) {
      auto sub = entry(static_cast<std::uint32_t>(s));
      sub->name = "Value " + std::to_string(s);
      sub->default_value = static_cast<std::uint32_t>(s);
      ASSERT_TRUE(obj.add_subindex(static_cast<std::uint8_t>(s), std::move(sub)).ok());
    }
    // Sixteen UNSIGNED32 entries with names and defaults take a single block of at most 512 bytes
    // from the context's allocator.
    EXPECT_EQ(CountingAllocator::live.size(), 1u);
    EXPECT_LE(CountingAllocator::bytes(), 512u);

    // A string value is a block of its own, released with its subindex or its object.
    ASSERT_TRUE(obj.add_subindex(17, entry(std::string(100, 'x'))).ok());
    // The 100-character string takes a second block, and removing subindex 17 frees it.
    EXPECT_EQ(CountingAllocator::live.size(), 2u);
    ASSERT_TRUE(obj.remove_subindex(17).ok());
    EXPECT_EQ(CountingAllocator::live.size(), 1u);
    ASSERT_TRUE(obj.add_subindex(17, entry(std::string("y"))).ok());
    auto copy = obj.copy_as("Device/Copy");
    // Two blocks before the copy become four: the copy has its own storage block and its own
    // string block.
    EXPECT_EQ(CountingAllocator::live.size(), 4u);
  }
  // Destroying the object and its copy must have returned every block.
  EXPECT_TRUE(CountingAllocator::live.empty()) << "blocks left behind";
}

// When the allocator refuses the grown block, adding a subindex with callbacks throws and leaves
// the object as it was: no subindex, no callbacks, nothing leaked; the same add succeeds later.
TEST(DictionaryObjectStorage, ARefusedBlockLeavesTheObjectAsItWas) {
  CountingAllocator::live.clear();
  // Static so the captureless lambda below can read it; only a captureless lambda converts to the
  // plain function pointer the context stores.
  static bool refuse = false;
  auto ctx = CountingAllocator::context();
  ctx->memory.alloc = [](std::size_t size) -> void* {
    return refuse ? nullptr : CountingAllocator::alloc(size);
  };
  {
    auto obj = make_object(ObjectKind::record(), ctx);
    ASSERT_TRUE(obj.add_subindex(1, entry(std::uint32_t{1})).ok());
    const auto with_callback = [] {
      auto sub = entry(std::uint32_t{2});
      sub->read_callback =
          std::make_unique<ReadCallback>([]() -> common::Result<SubindexValue, std::string> {
            return SubindexValue(std::uint32_t{9});
          });
      return sub;
    };
    refuse = true;
    // The refused allocation surfaces as std::bad_alloc thrown from add_subindex, not as an error
    // result.
    EXPECT_THROW((void)obj.add_subindex(2, with_callback()), std::bad_alloc);
    refuse = false;
    EXPECT_FALSE(obj.get_subindex_value(2, false).ok());
    EXPECT_EQ(obj.get_subindex_value(1, false).value(), SubindexValue(std::uint32_t{1}));
    // Still only the first block is live, so the failed add leaked nothing.
    EXPECT_EQ(CountingAllocator::live.size(), 1u);

    ASSERT_TRUE(obj.add_subindex(2, with_callback()).ok());
    EXPECT_EQ(obj.get_subindex_value(2, false).value(), SubindexValue(std::uint32_t{9}));
  }
  EXPECT_TRUE(CountingAllocator::live.empty()) << "blocks left behind";
}

// Any sequence of structure, text and value changes leaves the object listing what a plain model
// of it says, across the whole subindex range and every data type, its copy too; every block is
// given back at the end.
TEST(DictionaryObjectStorage, MatchesAPlainModelThroughAnySequenceOfChanges) {
  // A fixed seed makes any failure reproducible by its step number.
  CountingAllocator::live.clear();
  std::mt19937 rng(2024);
  // Draws a value from 0 to n-1 by modulo.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // A string of 0 to max copies of one random letter.
  auto text = [&](int max) {
    return std::string(static_cast<std::size_t>(pick(max + 1)), "abcdefgh"[pick(8)]);
  };
  // Builds a random value of the variant with the given index; index 11 and above give a string.
  // Floats and doubles are integers divided by 8 or 16, exact binary fractions and never NaN, so
  // the model's equality checks hold.
  auto value = [&](int type) -> SubindexValue {
    const std::uint64_t r = (std::uint64_t{rng()} << 32) | rng();
    switch (type) {
      case 0:
        return r % 2 == 0;
      case 1:
        return static_cast<std::int8_t>(r);
      case 2:
        return static_cast<std::int16_t>(r);
      case 3:
        return static_cast<std::int32_t>(r);
      case 4:
        return static_cast<std::int64_t>(r);
      case 5:
        return static_cast<std::uint8_t>(r);
      case 6:
        return static_cast<std::uint16_t>(r);
      case 7:
        return static_cast<std::uint32_t>(r);
      case 8:
        return r;
      case 9:
        return static_cast<float>(r % 100000) / 8.0f;
      case 10:
        return static_cast<double>(r % 1000000) / 16.0;
      default:
        return text(40);
    }
  };
  // Never returns 0. Six draws in ten give 1 to 20, two give one of the edge numbers, and two give
  // any of 1 to 255.
  auto subindex = [&] {  // mostly low numbers, now and then anywhere, the word edges included
    static constexpr std::uint8_t edges[] = {1, 63, 64, 65, 127, 128, 191, 192, 255};
    const int r = pick(10);
    return r < 6   ? static_cast<std::uint8_t>(1 + pick(20))
           : r < 8 ? edges[pick(9)]
                   : static_cast<std::uint8_t>(1 + pick(255));
  };

  // Keyed by subindex, so iteration runs in ascending order, the order contents lists.
  std::map<std::uint8_t, SubindexDef> model;
  SubindexDef count{0,
                    "Number of Entries",
                    "",
                    DataType::Unsigned8,
                    Access::ReadOnly,
                    0,
                    std::uint8_t{0},
                    std::uint8_t{0}};
  std::string name = "Sensor", comment = "front panel";
  // Mirrors the RECORD rule: the count's value and default are the highest key, or 0 when empty,
  // listed first.
  auto listing = [&] {
    const std::uint8_t highest = model.empty() ? 0 : model.rbegin()->first;
    count.value = count.default_value = highest;
    std::vector<SubindexDef> defs{count};
    for (const auto& [s, def] : model) defs.push_back(def);
    return defs;
  };

  auto obj = make_object(ObjectKind::record(), CountingAllocator::context());
  for (int step = 0; step < 4000; ++step) {
    const std::uint8_t s = subindex();
    // Draws 0 to 3 add, 4 and 5 remove, 6 and 7 change a present entry, 8 writes a present entry.
    // Draws 6 to 8 on an absent number, and draw 9, rename the object or rename the entry count.
    const int op = pick(10);
    if (op < 4) {
      SubindexDef def;
      def.subindex = s;
      def.name = text(30);
      def.comment = text(pick(3) == 0 ? 20 : 0);
      const int type = pick(12);
      def.value = value(type);
      def.default_value = value(type);
      def.data_type = data_type_of(def.value);
      def.access = static_cast<Access>(pick(3));
      def.retention = static_cast<Retention>(pick(3));
      const auto added = obj.add_subindex(s, Subindex::from_def(def));
      // Any type may go into a RECORD, so an add is refused exactly when the number is already
      // present.
      if (model.count(s)) {
        ASSERT_FALSE(added.ok());
      } else {
        ASSERT_TRUE(added.ok()) << "step " << step;
        model[s] = def;
      }
    } else if (op < 6) {
      // Removal must succeed exactly when the model held the entry.
      ASSERT_EQ(obj.remove_subindex(s).ok(), model.erase(s) == 1) << "step " << step;
    } else if (op < 8 && model.count(s)) {
      SubindexDef& def = model[s];
      const std::string new_name = text(30), new_comment = text(10);
      ChangeSubindexRequest change;
      change.key = kKey;
      change.subindex = s;
      // Each field of the change is optional, and each one set is copied into the model. A switch
      // to volatile resets the modelled value to its default. A new value replaces value, default
      // and data type together.
      if (pick(2)) def.access = *(change.access = static_cast<Access>(pick(3)));
      if (pick(3) == 0) {
        def.retention = *(change.retention = static_cast<Retention>(pick(3)));
        if (def.retention == kVolatile) def.value = def.default_value;
      }
      if (pick(2)) def.name = *(change.name = new_name);
      if (pick(3) == 0) def.comment = *(change.comment = new_comment);
      if (pick(3) == 0) {
        change.value = value(pick(12));
        def.value = def.default_value = *change.value;
        def.data_type = data_type_of(*change.value);
      }
      ASSERT_TRUE(obj.change_subindex(change).ok()) << "step " << step;
    } else if (op < 9 && model.count(s)) {
      SubindexDef& def = model[s];
      // A fresh value of the entry's own variant, written unchecked and unmirrored, so its access
      // makes no difference.
      SubindexValue v = value(static_cast<int>(def.value.index()));
      ASSERT_TRUE(obj.set_subindex_value(s, v, false, false).ok()) << "step " << step;
      def.value = std::move(v);
    } else if (pick(2)) {
      if (pick(2))
        obj.set_name(name = text(30));
      else
        obj.set_comment(comment = text(30));
    } else {
      // The model expects a change that sets only a name, with no subindex chosen, to rename the
      // entry count at subindex 0.
      const std::string new_name = text(30);
      ChangeSubindexRequest change;
      change.key = kKey;
      change.name = new_name;
      ASSERT_TRUE(obj.change_subindex(change).ok());
      count.name = new_name;
    }
    // After every step the full listing, the object's texts and each slot's name and value must
    // match the model.
    const auto expected = listing();
    ASSERT_EQ(obj.contents(false), expected) << "step " << step;
    ASSERT_EQ(obj.name(), name);
    ASSERT_EQ(obj.comment(), comment);
    for (const auto& def : expected) {
      const SubindexView view = obj.slot(def.subindex);
      ASSERT_TRUE(view);
      ASSERT_EQ(view.name(), def.name);
      ASSERT_EQ(view.value(), def.value);
    }
  }
  auto copy = obj.copy_as("Device/Copy");
  EXPECT_EQ(copy.contents(false), listing());
  EXPECT_EQ(copy.name(), name);
  // Replacing the original with a new VAR must leave the copy's listing unchanged.
  obj = make_object(ObjectKind::var(), CountingAllocator::context());
  EXPECT_EQ(copy.contents(false), listing()) << "the copy shares nothing with its original";
  // The move and the following overwrite must free every block: live must end empty.
  copy = std::move(obj);
  copy = make_object(ObjectKind::var());
  EXPECT_TRUE(CountingAllocator::live.empty()) << "blocks left behind";
}

// ---------------------------------------------------------------------------------------------
// Notification channel

// Observers handed out with tokens feed one queue: their records arrive tagged, in send order,
// and closing a token closes that observer alone.
TEST(NotificationChannelTest, TaggedObserversShareOneQueueAndCloseAlone) {
  // Observers handed out by one receiver with tokens. Two from the same token count as the same
  // channel, and the plain one queues tag 0.
  NotificationReceiver rx;
  auto first = std::make_shared<ObserverToken>(7);
  auto second = std::make_shared<ObserverToken>(9);
  const ChangeObserver a = rx.observer(first);
  const ChangeObserver b = rx.observer(second);
  const ChangeObserver plain = rx.observer();
  EXPECT_FALSE(a.same_channel(b));
  EXPECT_TRUE(a.same_channel(rx.observer(first)));
  EXPECT_TRUE(a.feeds(rx) && b.feeds(rx) && plain.feeds(rx));

  a.send(record("x", 1, true));
  b.send(record("y", 2, true));
  plain.send(record("z", 3, true));
  a.send(record("x", 4, false));
  std::vector<QueuedNotification> got;
  ASSERT_EQ(rx.drain(got), 4u);
  std::vector<std::uint64_t> tags;
  for (const auto& q : got) tags.push_back(q.tag);
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{7, 9, 0, 7}));
  EXPECT_EQ(got[3].record, (Notification{"x", 4, false}));

  // Setting the token's flag closes only the observer made with that token.
  first->closed = true;
  EXPECT_TRUE(a.is_closed());
  EXPECT_FALSE(b.is_closed());
  EXPECT_FALSE(plain.is_closed());
}

// An object that is dropped, or that gains or loses a subindex, ends each observer after the
// records it sent and keeps none; a failed change or a plain write ends nothing. A receiver
// that reads only records never sees the ends.
TEST(NotificationChannelTest, AnObjectDroppedOrReshapedEndsItsObservers) {
  // Each case applies one change after a single earlier write. The tagged receiver then expects
  // that write's record, a second record for "written", and an end mark where the case ends its
  // observers.
  struct Case {
    const char* name;
    std::function<void(std::optional<DictionaryObject>&)> change;
    bool ends;
  };
  const std::vector<Case> cases{
      {"dropped", [](auto& obj) { obj.reset(); }, true},
      {"subindex added",
       [](auto& obj) { ASSERT_TRUE(obj->add_subindex(2, entry(std::uint8_t{0}))); }, true},
      {"subindex removed", [](auto& obj) { ASSERT_TRUE(obj->remove_subindex(1)); }, true},
      {"refused add", [](auto& obj) { ASSERT_FALSE(obj->add_subindex(1, entry(std::uint8_t{0}))); },
       false},
      {"written",
       [](auto& obj) { ASSERT_TRUE(obj->set_subindex_value(1, std::uint8_t{9}, false, false)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationReceiver rx;
    auto [plain_tx, plain_rx] = NotificationChannel::make();
    std::optional<DictionaryObject> obj(make_object(ObjectKind::record()));
    ASSERT_TRUE(obj->add_subindex(1, entry(std::uint8_t{0})));
    obj->add_observer(rx.observer(std::make_shared<ObserverToken>(5)));
    obj->add_observer(plain_tx);
    ASSERT_TRUE(obj->set_subindex_value(1, std::uint8_t{1}, false, false));

    c.change(obj);
    std::vector<QueuedNotification> got;
    rx.drain(got);
    std::vector<std::pair<std::uint64_t, bool>> items;
    for (const auto& q : got) items.emplace_back(q.tag, q.ends);
    std::vector<std::pair<std::uint64_t, bool>> expected{{5, false}};
    if (c.name == std::string_view("written")) expected.emplace_back(5, false);
    if (c.ends) expected.emplace_back(5, true);
    EXPECT_EQ(items, expected);
    // The plain channel receives records only, never end marks: one record, or two for "written".
    EXPECT_EQ(drain(plain_rx).size(), c.name == std::string_view("written") ? 2u : 1u);
    if (obj) {
      // Ended observers are also removed from the object's list, leaving 0 of 2.
      EXPECT_EQ(obj->observers().size(), c.ends ? 0u : 2u);
    }
  }
}

TEST(NotificationChannelTest, DeliversInOrderAndDropsOnceTheReceiverIsGone) {
  auto [tx, rx] = NotificationChannel::make();
  // Every send calls the waker once it has let go of the queue's lock: the waker may take the
  // queue itself.
  struct Taker {
    // The waker drains through this receiver pointer from inside the send, which works only
    // because the send has let go of the queue's lock first.
    NotificationReceiver* rx;
    std::vector<Notification> got;
    int wakes = 0;
  } taker{&rx, {}};
  rx.set_waker({[](void* arg) noexcept {
                  auto& t = *static_cast<Taker*>(arg);
                  ++t.wakes;
                  t.rx->drain(t.got);
                },
                &taker});

  tx.send(record("a", 1, true));
  tx.send(record("b", 2, false));
  // Two sends woke the taker twice, and it had already drained both records, so the queue is empty
  // afterwards.
  EXPECT_EQ(taker.wakes, 2);
  EXPECT_EQ(taker.got, (std::vector<Notification>{{"a", 1, true}, {"b", 2, false}}));
  EXPECT_EQ(drain(rx).size(), 0u);

  // With no waker, sends still queue, and drain appends after the existing "earlier" record,
  // returning 2, the number it added.
  rx.set_waker({});
  tx.send(record("c", 3, true));
  tx.send(record("d", 4, false));
  EXPECT_EQ(taker.wakes, 2);
  std::vector<Notification> got{record("earlier", 0, true)};
  EXPECT_EQ(rx.drain(got), 2u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (Notification{"c", 3, true}));
  EXPECT_EQ(got[2], (Notification{"d", 4, false}));
  EXPECT_EQ(drain(rx).size(), 0u);
  EXPECT_FALSE(rx.senders_gone());

  // A copied sender belongs to the same channel as the original; a sender from another make() does
  // not.
  const ChangeObserver copy = tx;
  auto [other, other_rx] = NotificationChannel::make();
  EXPECT_TRUE(copy.same_channel(tx));
  EXPECT_FALSE(other.same_channel(tx));

  int wakes = 0;
  rx.set_waker({[](void* n) noexcept { ++*static_cast<int*>(n); }, &wakes});
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Dropping the receiver closes every sender of its channel, copies included, but not the other
  // channel's.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(copy.is_closed());
  EXPECT_FALSE(other.is_closed());
  tx.send(record("dropped", 4, true));  // silently dropped, and nobody is woken
  EXPECT_EQ(wakes, 0);
}

// The mirror's receiver is signalled once per sleep, however many records come meanwhile, and
// never while it runs; a writer still holding an observer after the receiver went drops its
// record and signals nothing.
TEST(MirrorChannelTest, SignalsASleepingReceiverOnceAndOnlyThen) {
  // Polls with a zero timeout, so it reports only whether a signal is already pending.
  const auto signalled = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  // Reads the 8-byte signal count, yielding 0 when the read does not return a full count.
  const auto signals = [](int fd) {
    std::uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count ? count : 0;
  };
  auto rx = std::make_unique<MirrorReceiver>();
  ASSERT_TRUE(rx->wake().open());
  const int fd = rx->wake().fd();
  const MirrorObserver tx = rx->observer(7);
  std::vector<MirrorRecord> got;

  tx.send_number(1, 6, 10);  // the receiver runs: no signal
  EXPECT_FALSE(signalled(fd));
  // A receiver marked sleeping takes one last look. Finding the record, it goes back to awake, so
  // the earlier send raised no signal.
  rx->wake().sleeping();
  EXPECT_EQ(rx->drain(got), 1u);  // its last look finds the record and it stays awake
  rx->wake().awake();
  EXPECT_FALSE(signalled(fd));

  // The queue is empty when the receiver goes to sleep, so the two sends that follow are
  // signalled, counted once together.
  rx->wake().sleeping();
  EXPECT_EQ(rx->drain(got), 0u);
  tx.send_number(2, 6, 20);
  tx.send_text(3, "text");
  EXPECT_EQ(signals(fd), 1u);  // one signal for both
  rx->wake().awake();
  EXPECT_EQ(rx->drain(got), 2u);
  EXPECT_EQ(got, (std::vector<MirrorRecord>{{7, 1, 6, 10}, {7, 2, 6, 20}, {7, 3, "text"}}));

  // The receiver is destroyed while marked sleeping; the later send is dropped and raises no
  // signal.
  rx->wake().sleeping();
  rx.reset();
  tx.send_number(4, 6, 40);  // dropped
  EXPECT_EQ(signals(fd), 0u);
}

}  // namespace
