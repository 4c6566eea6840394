// The PDO cache as run-time changes of the PDO records and consumer heartbeat entries leave it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cache_storage.hpp"

namespace nodeherald {
namespace {

using namespace std::chrono_literals;
using odstore::Notification;
using odstore::SubindexValue;

constexpr std::uint16_t kStatus = 0x2001;
constexpr std::uint16_t kInputs = 0x6000;
constexpr std::uint16_t kOutputs = 0x6200;
constexpr std::uint16_t kUnmapped = 0x6401;  // 25601, not in CANOPEN_SYSTEM_MAPPINGS

const std::string kStatusKey = "Device/Device Status";
const std::string kInputsKey = "Modules/1/DI Mag";
const std::string kOutputsKey = "Modules/2/AO Value";

// Packs a mapping entry as index in bits 16 to 31, subindex in bits 8 to 15 and bit length in bits
// 0 to 7. For example, raw(0x6000, 1, 8) is 0x60000108.
constexpr std::uint32_t raw(std::uint16_t index, std::uint8_t subindex, std::uint8_t length) {
  return std::uint32_t{index} << 16 | std::uint32_t{subindex} << 8 | length;
}
// Packs a consumer heartbeat entry as node in bits 16 to 23 and time in ms in the low 16 bits. For
// example, consumer(5, 100) is 0x00050064, and 0 leaves the entry unused.
constexpr std::uint32_t consumer(std::uint8_t node, std::uint16_t ms) {
  return std::uint32_t{node} << 16 | ms;
}

// Keys are a prefix plus the PDO number. key_kinds decides which handler a key reaches, and the
// numbers_by_key maps decide which PDO it changes.
std::string rpdo_parameter(int n) {
  return kRpdoParameterPrefix + std::to_string(n);
}
std::string rpdo_mapping(int n) {
  return kRpdoMappingPrefix + std::to_string(n);
}
std::string tpdo_parameter(int n) {
  return kTpdoParameterPrefix + std::to_string(n);
}
std::string tpdo_mapping(int n) {
  return kTpdoMappingPrefix + std::to_string(n);
}

// A change notice for one subindex of a keyed object, carrying a typed value.
Notification change(std::string key, std::uint8_t subindex, SubindexValue value) {
  return {std::move(key), subindex, std::move(value)};
}

// Two RPDOs sharing COB-ID 0x201 (the second with a set-up entry whose index is not mapped),
// two TPDOs (the first with a 1000 ms event timer), and two watched nodes. PDO 3's keys have a
// kind but no number, PDO 4's a number beyond the records.
CacheStorage sample() {
  CacheStorage cache;
  // keys_by_index resolves a mapped index to its key. An index missing here, such as kUnmapped,
  // gives an entry with an empty key.
  cache.keys_by_index = {{kStatus, kStatusKey}, {kInputs, kInputsKey}, {kOutputs, kOutputsKey}};
  cache.tpdo_indices_by_key = {
      {kStatusKey, {kStatus}}, {kInputsKey, {kInputs}}, {kOutputsKey, {kOutputs}}};
  cache.key_kinds = {{kConsumerHeartbeatKey, KeyKind::HeartbeatConsumer},
                     {kBaudrateKey, KeyKind::Baudrate},
                     {kNodeIdKey, KeyKind::NodeId},
                     {kErrorFieldKey, KeyKind::ErrorField}};
  for (int n = 1; n <= 4; ++n) {
    cache.key_kinds[rpdo_parameter(n)] = KeyKind::RpdoParameter;
    cache.key_kinds[rpdo_mapping(n)] = KeyKind::RpdoMapping;
    cache.key_kinds[tpdo_parameter(n)] = KeyKind::TpdoParameter;
    cache.key_kinds[tpdo_mapping(n)] = KeyKind::TpdoMapping;
    // PDO 3 stops here with a kind but no number, which gives the "Key isn't contained" texts. PDO
    // 4 gets a number, but the PDO vectors only reach index 2, which gives the "isn't contained in
    // cache" texts.
    if (n == 3) continue;
    const auto number = static_cast<std::uint16_t>(n);
    cache.rpdo_numbers_by_key[rpdo_parameter(n)] = number;
    cache.rpdo_numbers_by_key[rpdo_mapping(n)] = number;
    cache.tpdo_numbers_by_key[tpdo_parameter(n)] = number;
    cache.tpdo_numbers_by_key[tpdo_mapping(n)] = number;
  }

  RpdoEntry rpdo1;
  rpdo1.number = 1;
  rpdo1.cob_id = 0x201;
  rpdo1.event_timer = 500ms;
  rpdo1.entry_count = 2;
  rpdo1.raw_mapping = {raw(kInputs, 1, 8), raw(kInputs, 2, 16)};
  // The resolved mapping mirrors raw_mapping entry by entry as key, index, subindex and bit
  // length, so the tests can compare either.
  rpdo1.mapping = {{kInputsKey, kInputs, 1, 8}, {kInputsKey, kInputs, 2, 16}};
  RpdoEntry rpdo2;
  rpdo2.number = 2;
  rpdo2.cob_id = 0x201;
  rpdo2.entry_count = 3;
  rpdo2.raw_mapping = {raw(kOutputs, 1, 16), raw(kUnmapped, 1, 8), raw(kStatus, 1, 8)};
  // The unmapped index keeps its bits as an entry without a key.
  rpdo2.mapping = {
      {kOutputsKey, kOutputs, 1, 16}, {"", kUnmapped, 1, 8}, {kStatusKey, kStatus, 1, 8}};
  // Slot 0 is an empty placeholder so the vectors are indexed by PDO number.
  cache.rpdos = {RpdoEntry{}, rpdo1, rpdo2};
  // Both RPDOs that share a COB-ID are listed in number order.
  cache.rpdos_by_cob_id = {{0x201, {1, 2}}};
  // Equals RPDO 1's 500 ms event timer. The RPDO timer period test shows how later changes move
  // it.
  cache.rpdo_timer_period = 500;

  TpdoEntry tpdo1;
  tpdo1.number = 1;
  tpdo1.cob_id = 0x181;
  tpdo1.entry_count = 2;
  tpdo1.raw_mapping = {raw(kInputs, 1, 8), raw(kInputs, 2, 8)};
  tpdo1.mapping = {{kInputsKey, kInputs, 1, 8}, {kInputsKey, kInputs, 2, 8}};
  TpdoEntry tpdo2;
  tpdo2.number = 2;
  tpdo2.cob_id = 0x182;
  tpdo2.entry_count = 1;
  tpdo2.raw_mapping = {raw(kOutputs, 1, 16)};
  tpdo2.mapping = {{kOutputsKey, kOutputs, 1, 16}};
  cache.tpdos = {TpdoEntry{}, tpdo1, tpdo2};
  // Keyed by (index, subindex): the TPDOs whose mapping carries that object.
  cache.tpdos_by_object = {{{kInputs, 1}, {1}}, {{kInputs, 2}, {1}}, {{kOutputs, 1}, {2}}};
  // The 1000 ms group holds a copy of TPDO 1's mapping and COB-ID plus its number. The tests check
  // that the copy follows changes made to the TPDO.
  cache.event_timer_groups = {{1000, {{tpdo1.mapping, tpdo1.cob_id, 1}}}};

  // Keyed by subindex: the raw entry. Subindex 3 is unused.
  cache.consumer_entries = {{1, consumer(5, 100)}, {2, consumer(6, 200)}, {3, 0}};
  // Per watched node: heartbeat time, no heartbeat seen yet, not lost.
  cache.heartbeat_consumers = {{5, {100ms, std::nullopt, false}},
                               {6, {200ms, std::nullopt, false}}};
  return cache;
}

TEST(NodeheraldCache, RefusedChangesAndTheirTexts) {
  const auto q = [](const std::string& key) { return "\"" + key + "\""; };
  struct Case {
    Notification notification;
    std::string text;
  };
  // Subindex 1 is the COB-ID and takes uint32; subindices 3 and 5 are the inhibit time and event
  // timer and take uint16. In a mapping, subindex 0 is the count as uint8 and later subindices are
  // uint32 entries, so 65 and 200 lie beyond any mapping, whether used as a subindex or as a
  // count. The texts are compared verbatim, including their casing and wording.
  const std::vector<Case> cases = {
      {change("CANopen/Unknown", 1, std::uint32_t{1}),
       "Internal error : Received undefined message type from database."},
      // COB-ID
      {change(rpdo_parameter(3), 1, std::uint32_t{0x301}),
       "Internal error when updating COB ID with " + q(rpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(rpdo_parameter(4), 1, std::uint32_t{0x301}),
       "Internal error when updating COB ID with " + q(rpdo_parameter(4)) +
           " key. RPDO isn't contained in cache."},
      {change(rpdo_parameter(1), 1, std::uint16_t{0x301}),
       "Internal error : mismatched type when updating COB ID with " + q(rpdo_parameter(1)) +
           " key."},
      {change(tpdo_parameter(3), 1, std::uint32_t{0x281}),
       "Internal error when updating COB ID with " + q(tpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(tpdo_parameter(4), 1, std::uint32_t{0x281}),
       "Internal error when updating COB ID with " + q(tpdo_parameter(4)) +
           " key. TPDO isn't contained in cache."},
      {change(tpdo_parameter(1), 1, std::uint8_t{1}),
       "Internal error : mismatched type when updating COB ID with " + q(tpdo_parameter(1)) +
           " key."},
      // Inhibit time
      {change(rpdo_parameter(3), 3, std::uint16_t{10}),
       "Internal error when updating Inhibit Time with " + q(rpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(rpdo_parameter(4), 3, std::uint16_t{10}),
       "Internal error when updating Inhibit Time with " + q(rpdo_parameter(4)) +
           " key. RPDO №4 isn't contained in cache."},
      {change(rpdo_parameter(1), 3, std::uint32_t{10}),
       "Internal error : mismatched type when updating Inhibit Time with " + q(rpdo_parameter(1)) +
           " key."},
      {change(tpdo_parameter(3), 3, std::uint16_t{10}),
       "Internal error when updating Inhibit Time with " + q(tpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(tpdo_parameter(4), 3, std::uint16_t{10}),
       "Internal error when updating Inhibit Time with " + q(tpdo_parameter(4)) +
           " key. TPDO №4 isn't contained in cache."},
      {change(tpdo_parameter(2), 3, std::int16_t{10}),
       "Internal error : mismatched type when updating Inhibit Time with " + q(tpdo_parameter(2)) +
           " key."},
      // Event timer (a TPDO's refused type is in EventTimerGroups: it leaves its group first)
      {change(rpdo_parameter(3), 5, std::uint16_t{100}),
       "Internal error when updating Event Timer with " + q(rpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(rpdo_parameter(4), 5, std::uint16_t{100}),
       "Internal error when updating Event Timer with " + q(rpdo_parameter(4)) +
           " key. RPDO №4 isn't contained in cache."},
      {change(rpdo_parameter(1), 5, std::uint32_t{100}),
       "Internal error : mismatched type when updating Event Timer with " + q(rpdo_parameter(1)) +
           " key."},
      {change(tpdo_parameter(3), 5, std::uint16_t{100}),
       "Internal error when updating Event Timer with " + q(tpdo_parameter(3)) +
           " key. Key isn't contained in cache."},
      {change(tpdo_parameter(4), 5, std::uint16_t{100}),
       "Internal error when updating Event Timer with " + q(tpdo_parameter(4)) +
           " key. TPDO №4 isn't contained in cache."},
      // RPDO mapping
      {change(rpdo_mapping(3), 1, raw(kInputs, 3, 8)),
       "Internal error when updating RPDO Mapping with " + q(rpdo_mapping(3)) +
           " key. Key isn't contained in cache."},
      {change(rpdo_mapping(4), 1, raw(kInputs, 3, 8)),
       "Internal error when updating RPDO Mapping with " + q(rpdo_mapping(4)) +
           " key. RPDO №4 isn't contained in cache."},
      {change(rpdo_mapping(1), 65, raw(kInputs, 3, 8)),
       "Internal error when updating RPDO mapping with " + q(rpdo_mapping(1)) +
           " key. Mapping doesn't contain 65 subindex."},
      {change(rpdo_mapping(1), 0, std::uint8_t{65}),
       "Internal error when updating RPDO mapping with " + q(rpdo_mapping(1)) +
           " key. Mapping doesn't contain 65 subindex."},
      {change(rpdo_mapping(1), 1, std::uint16_t{8}),
       "Internal error : mismatched type when updating RPDO mapping with " + q(rpdo_mapping(1)) +
           " key, 1 subindex."},
      {change(rpdo_mapping(1), 0, std::uint32_t{1}),
       "Internal error : mismatched type when updating RPDO mapping with " + q(rpdo_mapping(1)) +
           " key, 0 subindex."},
      {change(rpdo_mapping(1), 2, raw(kUnmapped, 1, 8)),
       "Error : Index 25601 isn't contains in CANOPEN_SYSTEM_MAPPINGS. Please check RPDO "
       "Mapping №1."},
      // TPDO mapping
      {change(tpdo_mapping(3), 1, raw(kInputs, 3, 8)),
       "Internal error when updating TPDO mapping with " + q(tpdo_mapping(3)) +
           " key. Key isn't contained in cache."},
      {change(tpdo_mapping(4), 1, raw(kInputs, 3, 8)),
       "Internal error when updating TPDO Mapping with " + q(tpdo_mapping(4)) +
           " key. TPDO №4 isn't contained in cache."},
      {change(tpdo_mapping(2), 200, raw(kInputs, 3, 8)),
       "Internal error when updating TPDO mapping with " + q(tpdo_mapping(2)) +
           " key. Mapping doesn't contain 200 subindex."},
      {change(tpdo_mapping(2), 1, std::string("x")),
       "Internal error : mismatched type when updating TPDO mapping with " + q(tpdo_mapping(2)) +
           " key, 1 subindex."},
      {change(tpdo_mapping(2), 1, raw(kUnmapped, 1, 8)),
       "Error : Index 25601 isn't contained in CANOPEN_SYSTEM_MAPPINGS. Please check TPDO "
       "Mapping №2."},
  };
  // Every case starts from a fresh sample, so a partial change made by one case cannot leak into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notification.key + " subindex " + std::to_string(c.notification.subindex));
    CacheStorage cache = sample();
    const auto outcome = cache.update(c.notification);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.text);
    // The whole cache is compared with a fresh sample, so a refusal must undo or avoid every
    // partial change.
    EXPECT_EQ(cache, sample()) << "a refused change must leave the cache alone";
  }
}

TEST(NodeheraldCache, ChangesKeptElsewhereOrNotServedLeaveTheCacheAlone) {
  // These keys are handled elsewhere or not cached. Each update succeeds and must leave every map
  // as it was, including for PDO 3's key that has no number.
  const std::vector<Notification> ignored = {
      change(kConsumerHeartbeatKey, 1, consumer(9, 100)),  // the handler applies these
      change(kBaudrateKey, 1, std::uint32_t{250000}),
      change(kNodeIdKey, 1, std::uint8_t{9}),
      change(kNodeIdKey, 2, std::uint8_t{9}),
      change(kErrorFieldKey, 0, std::uint8_t{0}),
      change(rpdo_parameter(1), 2, std::uint8_t{0}),  // transmission types act from the start
      change(tpdo_parameter(1), 2, std::uint8_t{0}),
      change(rpdo_parameter(1), 7, std::uint16_t{0x0100}),  // the RPDO status word
      change(rpdo_parameter(3), 2, std::uint8_t{0}),
  };
  for (const Notification& notification : ignored) {
    SCOPED_TRACE(notification.key + " subindex " + std::to_string(notification.subindex));
    CacheStorage cache = sample();
    EXPECT_TRUE(cache.update(notification).ok());
    EXPECT_EQ(cache, sample());
  }
}

TEST(NodeheraldCache, RpdoCobIdChangeMovesTheRpdo) {
  CacheStorage cache = sample();
  using ByCobId = std::map<std::uint32_t, std::vector<std::uint16_t>>;
  struct Step {
    int rpdo;
    std::uint32_t cob_id;
    ByCobId expected;
  };
  // Steps run in sequence on one cache, and each row gives the whole map after its step. An RPDO
  // with bit 31 (off) or bit 29 (29-bit) set leaves the map, while bit 30 is ignored. The cob_id
  // field keeps the full value with its flags either way.
  const std::vector<Step> steps = {
      {1, 0x301, {{0x201, {2}}, {0x301, {1}}}},
      {1, 0x301, {{0x201, {2}}, {0x301, {1}}}},  // the same change again
      {2, 0x301, {{0x301, {1, 2}}}},
      {2, 0x201, {{0x201, {2}}, {0x301, {1}}}},
      {1, 0x201, {{0x201, {1, 2}}}},       // back in reading order
      {2, 0x80000201, {{0x201, {1}}}},     // switched off: it receives nothing
      {2, 0x20000201, {{0x201, {1}}}},     // a 29-bit identifier is not received
      {2, 0x40000201, {{0x201, {1, 2}}}},  // "no RTR" is no part of the identifier
  };
  for (const Step& step : steps) {
    // A repeated change must not list the RPDO twice, and a moved RPDO is removed from its old
    // COB-ID. A COB-ID left with no RPDO disappears from the map.
    ASSERT_TRUE(cache.update(change(rpdo_parameter(step.rpdo), 1, step.cob_id)).ok());
    EXPECT_EQ(cache.rpdos[step.rpdo].cob_id, step.cob_id);
    EXPECT_EQ(cache.rpdos_by_cob_id, step.expected) << "RPDO " << step.rpdo;
  }
}

TEST(NodeheraldCache, TpdoCobIdAndInhibitTimes) {
  CacheStorage cache = sample();
  // Changing TPDO 1's COB-ID also changes the copy its event timer group holds, while TPDO 2 keeps
  // its own.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(1), 1, std::uint32_t{0x281})).ok());
  EXPECT_EQ(cache.tpdos[1].cob_id, 0x281u);
  // The event timer sends under the new COB-ID from its next round.
  EXPECT_EQ(cache.event_timer_groups.at(1000).at(0).cob_id, 0x281u);
  EXPECT_EQ(cache.tpdos[2].cob_id, 0x182u);

  // The uint16 value is expected back as that many milliseconds: 1500 gives 1500 ms.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(2), 3, std::uint16_t{1500})).ok());
  EXPECT_EQ(cache.tpdos[2].inhibit_time, 1500ms);
  ASSERT_TRUE(cache.update(change(rpdo_parameter(1), 3, std::uint16_t{20})).ok());
  EXPECT_EQ(cache.rpdos[1].inhibit_time, 20ms);
  // Only the named RPDO changes, even though it shares its COB-ID with RPDO 2.
  EXPECT_EQ(cache.rpdos[2].inhibit_time, 0ms);
}

TEST(NodeheraldCache, RpdoTimerPeriodNeverGrows) {
  CacheStorage cache = sample();
  struct Step {
    int rpdo;
    std::uint16_t event_timer;
    std::uint16_t period;
  };
  // The period only ever shrinks to the smallest nonzero timer seen. 800 leaves 500, 0 is ignored,
  // 200 lowers it to 200, 300 leaves 200, 100 lowers it to 100, and 0 keeps 100.
  const std::vector<Step> steps = {
      {1, 800, 500}, {1, 0, 500}, {1, 200, 200}, {1, 300, 200}, {2, 100, 100}, {2, 0, 100},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(cache.update(change(rpdo_parameter(step.rpdo), 5, step.event_timer)).ok());
    EXPECT_EQ(cache.rpdos[step.rpdo].event_timer, std::chrono::milliseconds(step.event_timer));
    EXPECT_EQ(cache.rpdo_timer_period, step.period)
        << "RPDO " << step.rpdo << " event timer " << step.event_timer;
  }
}

TEST(NodeheraldCache, EventTimerGroups) {
  CacheStorage cache = sample();
  // Expected group members are built from the sample's mappings and COB-IDs, with the TPDO's
  // number last.
  const EventTimerTpdo tpdo1{cache.tpdos[1].mapping, 0x181, 1};
  const EventTimerTpdo tpdo2{cache.tpdos[2].mapping, 0x182, 2};
  using Groups = std::map<std::uint16_t, std::vector<EventTimerTpdo>>;

  // TPDO 2 is appended to the existing 1000 ms group after TPDO 1.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(2), 5, std::uint16_t{1000})).ok());
  EXPECT_EQ(cache.event_timer_groups, (Groups{{1000, {tpdo1, tpdo2}}}));
  // TPDO 1 moves to a new 250 ms group and leaves its old one.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(1), 5, std::uint16_t{250})).ok());
  EXPECT_EQ(cache.event_timer_groups, (Groups{{250, {tpdo1}}, {1000, {tpdo2}}}));
  // The same value again must not add a second copy.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(1), 5, std::uint16_t{250})).ok());
  EXPECT_EQ(cache.event_timer_groups, (Groups{{250, {tpdo1}}, {1000, {tpdo2}}}));
  // 0: no event timer; the group left empty stays.
  ASSERT_TRUE(cache.update(change(tpdo_parameter(1), 5, std::uint16_t{0})).ok());
  EXPECT_EQ(cache.event_timer_groups, (Groups{{250, {}}, {1000, {tpdo2}}}));
  // A value of another type is refused after the TPDO has left its group.
  const auto refused = cache.update(change(tpdo_parameter(2), 5, std::uint32_t{500}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Internal error : mismatched type when updating Event Timer with \"" +
                                 tpdo_parameter(2) + "\" key.");
  EXPECT_EQ(cache.event_timer_groups, (Groups{{250, {}}, {1000, {}}}));
}

TEST(NodeheraldCache, MappingEntryChanges) {
  CacheStorage cache = sample();
  // The first and the last entry of RPDO 1.
  ASSERT_TRUE(cache.update(change(rpdo_mapping(1), 1, raw(kStatus, 3, 8))).ok());
  ASSERT_TRUE(cache.update(change(rpdo_mapping(1), 2, raw(kOutputs, 2, 32))).ok());
  EXPECT_EQ(cache.rpdos[1].mapping, (std::vector<PdoMappingEntry>{{kStatusKey, kStatus, 3, 8},
                                                                  {kOutputsKey, kOutputs, 2, 32}}));
  // RPDO 2's second entry names no object: it keeps its place before the third.
  ASSERT_TRUE(cache.update(change(rpdo_mapping(2), 3, raw(kInputs, 4, 8))).ok());
  // Positions count keyless entries too, so subindex 3 replaces the third element.
  EXPECT_EQ(cache.rpdos[2].mapping, (std::vector<PdoMappingEntry>{{kOutputsKey, kOutputs, 1, 16},
                                                                  {"", kUnmapped, 1, 8},
                                                                  {kInputsKey, kInputs, 4, 8}}));
  // An entry beyond the count waits for the count.
  ASSERT_TRUE(cache.update(change(rpdo_mapping(2), 5, raw(kInputs, 5, 8))).ok());
  // Subindex 5 lies past entry_count 3, so the mapping does not grow.
  EXPECT_EQ(cache.rpdos[2].mapping.size(), 3u);

  // TPDO 1's second entry now names the outputs: the objects that trigger it follow, and so
  // does the copy its event timer sends.
  ASSERT_TRUE(cache.update(change(tpdo_mapping(1), 2, raw(kOutputs, 1, 16))).ok());
  const std::vector<PdoMappingEntry> tpdo1 = {{kInputsKey, kInputs, 1, 8},
                                              {kOutputsKey, kOutputs, 1, 16}};
  EXPECT_EQ(cache.tpdos[1].mapping, tpdo1);
  EXPECT_EQ(cache.tpdos_by_object,
            (std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint16_t>>{
                {{kInputs, 1}, {1}}, {{kOutputs, 1}, {1, 2}}}));
  EXPECT_EQ(cache.event_timer_groups.at(1000).at(0).mapping, tpdo1);
}

TEST(NodeheraldCache, ReconfigurationChangesHowManyObjectsAPdoCarries) {
  CacheStorage cache = sample();
  using ByObject = std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint16_t>>;

  // A master empties TPDO 2's mapping, writes three entries and sets the count.
  ASSERT_TRUE(cache.update(change(tpdo_mapping(2), 0, std::uint8_t{0})).ok());
  EXPECT_TRUE(cache.tpdos[2].mapping.empty());
  EXPECT_EQ(cache.tpdos_by_object, (ByObject{{{kInputs, 1}, {1}}, {{kInputs, 2}, {1}}}));
  // While the count is 0, entries are accepted but not yet resolved into the mapping.
  for (const auto& [s, entry] : std::vector<std::pair<std::uint8_t, std::uint32_t>>{
           {1, raw(kInputs, 2, 8)}, {2, raw(kStatus, 4, 8)}, {3, raw(kOutputs, 1, 16)}})
    ASSERT_TRUE(cache.update(change(tpdo_mapping(2), s, entry)).ok()) << int(s);
  EXPECT_TRUE(cache.tpdos[2].mapping.empty());
  // Raising the count resolves the stored entries up to it, and adds TPDO 2 under each object they
  // name.
  ASSERT_TRUE(cache.update(change(tpdo_mapping(2), 0, std::uint8_t{3})).ok());
  EXPECT_EQ(cache.tpdos[2].mapping, (std::vector<PdoMappingEntry>{{kInputsKey, kInputs, 2, 8},
                                                                  {kStatusKey, kStatus, 4, 8},
                                                                  {kOutputsKey, kOutputs, 1, 16}}));
  EXPECT_EQ(
      cache.tpdos_by_object,
      (ByObject{
          {{kInputs, 1}, {1}}, {{kInputs, 2}, {1, 2}}, {{kStatus, 4}, {2}}, {{kOutputs, 1}, {2}}}));
  // Fewer objects: the ones past the count no longer trigger it.
  ASSERT_TRUE(cache.update(change(tpdo_mapping(2), 0, std::uint8_t{1})).ok());
  // Lowering the count trims the mapping and the object lists alike, so (kStatus, 4) and
  // (kOutputs, 1) disappear.
  EXPECT_EQ(cache.tpdos[2].mapping, (std::vector<PdoMappingEntry>{{kInputsKey, kInputs, 2, 8}}));
  EXPECT_EQ(cache.tpdos_by_object, (ByObject{{{kInputs, 1}, {1}}, {{kInputs, 2}, {1, 2}}}));

  // RPDO 1 carries one object, then both again.
  ASSERT_TRUE(cache.update(change(rpdo_mapping(1), 0, std::uint8_t{1})).ok());
  EXPECT_EQ(cache.rpdos[1].mapping, (std::vector<PdoMappingEntry>{{kInputsKey, kInputs, 1, 8}}));
  ASSERT_TRUE(cache.update(change(rpdo_mapping(1), 0, std::uint8_t{2})).ok());
  EXPECT_EQ(cache.rpdos[1].mapping, sample().rpdos[1].mapping);

  // A count over an entry whose index is not mapped takes effect with that entry as a
  // placeholder, and says so.
  const auto partly = cache.update(change(rpdo_mapping(2), 0, std::uint8_t{3}));
  ASSERT_FALSE(partly.ok());
  EXPECT_EQ(partly.error(),
            "Error : Index 25601 isn't contains in CANOPEN_SYSTEM_MAPPINGS. Please check RPDO "
            "Mapping №2.");
  EXPECT_EQ(cache.rpdos[2].entry_count, 3);
  EXPECT_EQ(cache.rpdos[2].mapping, sample().rpdos[2].mapping);
}

TEST(NodeheraldCache, ConsumerHeartbeatEntriesTakeEffectBySubindex) {
  CacheStorage cache = sample();
  const auto seen = Clock::now();
  // Node 5's heartbeat state is preset so the steps can check that it survives while node 5 stays
  // watched.
  cache.heartbeat_consumers[5].last_heartbeat = seen;
  cache.heartbeat_consumers[5].lost = true;

  struct Step {
    std::uint8_t subindex;
    std::uint32_t entry;
    std::map<std::uint8_t, std::chrono::milliseconds> watched;  // node -> heartbeat time
  };
  // Steps run in sequence, and each row gives every watched node with its time. The highest
  // subindex naming a node sets its time, and a node is dropped once no entry names it. Time 0,
  // nodes 0 and 128, and subindices 0 and 128 watch nothing.
  const std::vector<Step> steps = {
      {1, consumer(5, 150), {{5, 150ms}, {6, 200ms}}},
      {3, consumer(5, 300), {{5, 300ms}, {6, 200ms}}},              // the highest entry naming it
      {1, consumer(7, 100), {{5, 300ms}, {6, 200ms}, {7, 100ms}}},  // still named by 3
      {3, 0, {{6, 200ms}, {7, 100ms}}},
      {2, consumer(6, 0), {{7, 100ms}}},  // time 0: unused
      {4, consumer(128, 100), {{7, 100ms}}},
      {5, consumer(0, 100), {{7, 100ms}}},
      {0, consumer(9, 100), {{7, 100ms}}},  // no entry: the count
      {128, consumer(9, 100), {{7, 100ms}}},
      {2, consumer(5, 50), {{5, 50ms}, {7, 100ms}}},  // back: watched from its next heartbeat
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("subindex " + std::to_string(step.subindex));
    // Returns nothing to check, so the effect is read from the maps.
    cache.update_consumer_entry(step.subindex, step.entry);
    std::map<std::uint8_t, std::chrono::milliseconds> watched;
    for (const auto& [node, record] : cache.heartbeat_consumers)
      watched[node] = std::chrono::duration_cast<std::chrono::milliseconds>(record.heartbeat_time);
    EXPECT_EQ(watched, step.watched);
    // Only subindices 1 to 127 store their raw entry.
    if (step.subindex >= 1 && step.subindex <= 127) {
      EXPECT_EQ(cache.consumer_entries.at(step.subindex), step.entry);
    }
    // Compares addresses within steps, so this covers the first three steps, while node 5 is still
    // named.
    if (&step < &steps[3]) {
      // Node 5 keeps its record, and the record its heartbeat state.
      EXPECT_EQ(cache.heartbeat_consumers.at(5).last_heartbeat, seen);
      EXPECT_TRUE(cache.heartbeat_consumers.at(5).lost);
    }
  }
  // Out-of-range subindices leave no entry behind.
  EXPECT_FALSE(cache.consumer_entries.contains(0));
  EXPECT_FALSE(cache.consumer_entries.contains(128));
  // A node that returns gets a fresh record with no heartbeat seen and not lost, rather than its
  // old state.
  EXPECT_EQ(cache.heartbeat_consumers.at(5), (HeartbeatConsumerRecord{50ms, std::nullopt, false}));
  EXPECT_EQ(cache.heartbeat_consumers.at(7), (HeartbeatConsumerRecord{100ms, std::nullopt, false}));
}

TEST(NodeheraldCache, TransmissionTypeClasses) {
  // Each class is probed at its edges: 0; 1 and 240; 241 and 251; 252 and 253; 254 and 255.
  const std::vector<std::pair<int, TransmissionTypeClass>> bounds = {
      {0, TransmissionTypeClass::SynchronousAcyclic},
      {1, TransmissionTypeClass::SynchronousCyclic},
      {240, TransmissionTypeClass::SynchronousCyclic},
      {241, TransmissionTypeClass::Reserved},
      {251, TransmissionTypeClass::Reserved},
      {252, TransmissionTypeClass::RtrOnly},
      {253, TransmissionTypeClass::RtrOnly},
      {254, TransmissionTypeClass::Asynchronous},
      {255, TransmissionTypeClass::Asynchronous},
  };
  for (const auto& [type, expected] : bounds)
    EXPECT_EQ(classify_transmission_type(static_cast<std::uint8_t>(type)), expected) << type;
}

}  // namespace
}  // namespace nodeherald
