// The index map without a server: mapping, unmapping and rebuilding, reads and writes with the
// map's error codes, objects removed from the dictionary under a mapped index, and the map used
// from several threads at once.
#define REDISMODULE_MAIN  // the module API's function pointers, left unset: no server here
#include "redismodule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "odweave/objdict.hpp"

namespace {

using namespace odweave;
using odstore::Access;
using odstore::DictionaryObject;
using odstore::ObjectKind;
using odstore::Subindex;

std::unique_ptr<Subindex> entry(SubindexValue value, Access access = Access::ReadWrite) {
  auto sub = std::make_unique<Subindex>();
  sub->data_type = odstore::data_type_of(value);
  sub->default_value = value;
  sub->value = std::move(value);
  sub->access = access;
  sub->retention = odstore::kVolatile;  // nothing to replicate without a server
  return sub;
}

// A record object: 1 UNSIGNED16 read-write, 2 UNSIGNED8 read-only, 3 UNSIGNED32 write-only.
ObjectHandlePtr make_object(std::string key, std::uint16_t value = 7) {
  auto handle = std::make_shared<ObjectHandle>();
  handle->object.emplace(std::move(key), ObjectKind::record(), "name", "", nullptr);
  EXPECT_TRUE(handle->object->add_subindex(1, entry(value)));
  EXPECT_TRUE(handle->object->add_subindex(2, entry(std::uint8_t{2}, Access::ReadOnly)));
  EXPECT_TRUE(handle->object->add_subindex(3, entry(std::uint32_t{3}, Access::WriteOnly)));
  return handle;
}

void remove_object(const ObjectHandlePtr& handle) {
  std::lock_guard lock(handle->mutex);
  handle->object.reset();
}

using List = std::vector<std::pair<std::uint16_t, std::string>>;

TEST(ObjDict, MapReplaceAndUnmap) {
  ObjDict dict("OD_JSON");
  EXPECT_EQ(dict.json_key(), "OD_JSON");
  EXPECT_EQ(dict.index_list(), List{});
  auto a = make_object("A", 1);
  auto b = make_object("B", 2);
  ASSERT_TRUE(dict.map_index(0x1A00, a));
  ASSERT_TRUE(dict.map_index(0x0005, a));
  EXPECT_EQ(dict.index_list(), (List{{5, "A"}, {0x1A00, "A"}}));

  // Mapping an index again replaces its object; the old one is no longer held by the slot.
  ASSERT_TRUE(dict.map_index(0x1A00, b));
  EXPECT_EQ(dict.index_list(), (List{{5, "A"}, {0x1A00, "B"}}));
  EXPECT_EQ(*dict.get_value(0x1A00, 1, false), SubindexValue(std::uint16_t{2}));

  ASSERT_TRUE(dict.unmap_index(0x1A00));
  auto again = dict.unmap_index(0x1A00);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ObjDictError::AlreadyNotMapped);
  EXPECT_EQ(dict.unmap_index(0xFFFF).error(), ObjDictError::AlreadyNotMapped);
  EXPECT_EQ(dict.index_list(), (List{{5, "A"}}));
  EXPECT_EQ(b.use_count(), 1);
}

TEST(ObjDict, ReadsAndWritesAnswerTheMapsErrors) {
  ObjDict dict("OD_JSON");
  auto object = make_object("A");
  {
    std::lock_guard lock(object->mutex);
    ASSERT_TRUE(object->object->add_subindex(4, entry(std::uint8_t{4})));
    ASSERT_TRUE(object->object->set_read_callback(
        4,
        [] { return common::Result<SubindexValue, std::string>(common::fail(std::string("x"))); },
        false));
    ASSERT_TRUE(object->object->set_write_callback(
        4,
        [](SubindexValue) {
          return common::Result<void, std::string>(common::fail(std::string("x")));
        },
        false));
  }
  ASSERT_TRUE(dict.map_index(0x2000, object));

  struct Read {
    std::uint16_t index;
    std::uint8_t subindex;
    bool check_access;
    std::optional<ObjDictError> error;
  };
  const Read reads[] = {
      {0x2000, 1, true, {}},
      {0x2001, 1, false, ObjDictError::IndexDoesNotExist},
      {0x2000, 9, false, ObjDictError::SubindexDoesNotExist},
      {0x2000, 3, true, ObjDictError::SubindexIsWriteOnly},
      {0x2000, 3, false, {}},
      {0x2000, 4, false, ObjDictError::SubindexDoesNotExist},  // the read callback failed
  };
  for (const auto& r : reads) {
    auto value = dict.get_value(r.index, r.subindex, r.check_access);
    EXPECT_EQ(value ? std::nullopt : std::optional(value.error()), r.error)
        << int(r.subindex) << " check " << r.check_access;
  }

  struct Write {
    std::uint16_t index;
    std::uint8_t subindex;
    SubindexValue value;
    bool check_access;
    std::optional<ObjDictError> error;
  };
  const Write writes[] = {
      {0x2000, 1, std::uint16_t{99}, true, {}},
      {0x2001, 1, std::uint16_t{1}, false, ObjDictError::IndexDoesNotExist},
      {0x2000, 9, std::uint16_t{1}, false, ObjDictError::SubindexDoesNotExist},
      {0x2000, 2, std::uint8_t{1}, true, ObjDictError::SubindexIsReadOnly},
      {0x2000, 1, std::uint32_t{1}, false, ObjDictError::WrongDataType},
      {0x2000, 4, std::uint8_t{1}, false, ObjDictError::SubindexDoesNotExist},  // callback failed
      {0x2000, 2, std::uint8_t{8}, false, {}},
  };
  for (const auto& w : writes) {
    auto written = dict.set_value(nullptr, w.index, w.subindex, w.value, w.check_access, true);
    EXPECT_EQ(written ? std::nullopt : std::optional(written.error()), w.error)
        << int(w.subindex) << " check " << w.check_access;
  }
  EXPECT_EQ(*dict.get_value(0x2000, 1, false), SubindexValue(std::uint16_t{99}));
  EXPECT_EQ(*dict.get_value(0x2000, 2, false), SubindexValue(std::uint8_t{8}));
}

TEST(ObjDict, AWriteNotifiesTheObserversAndTheMirror) {
  ObjDict dict("OD_JSON");
  auto object = make_object("A");
  auto [observer, observed] = odstore::NotificationChannel::make();
  odstore::MirrorReceiver mirrored;
  {
    std::lock_guard lock(object->mutex);
    object->object->add_observer(observer);
    object->object->mirror_observer() = mirrored.observer(7);
  }
  ASSERT_TRUE(dict.map_index(1, object));
  ASSERT_TRUE(dict.set_value(nullptr, 1, 1, std::uint16_t{5}, false, true));
  ASSERT_TRUE(dict.set_value(nullptr, 1, 1, std::uint16_t{6}, false, false));
  ASSERT_TRUE(dict.set_value(nullptr, 1, 1, std::uint16_t{6}, false, true));  // unchanged
  std::vector<odstore::Notification> heard;
  std::vector<odstore::MirrorRecord> mirrored_heard;
  EXPECT_EQ(observed.drain(heard), 2u);
  EXPECT_EQ(mirrored.drain(mirrored_heard), 1u);
  ASSERT_EQ(mirrored_heard.size(), 1u);
  EXPECT_EQ(mirrored_heard[0].tag, 7u);
  EXPECT_EQ(mirrored_heard[0].value(), SubindexValue(std::uint16_t{5}));
}

TEST(ObjDict, ARemovedObjectLeavesTheMapOnFirstAccess) {
  ObjDict dict("OD_JSON");
  auto a = make_object("A");
  ASSERT_TRUE(dict.map_index(1, a));
  ASSERT_TRUE(dict.map_index(2, a));
  remove_object(a);
  EXPECT_EQ(dict.get_value(1, 1, false).error(), ObjDictError::IndexDoesNotExist);
  EXPECT_EQ(dict.set_value(nullptr, 2, 1, std::uint16_t{1}, false, true).error(),
            ObjDictError::IndexDoesNotExist);
  EXPECT_EQ(dict.index_list(), List{});
  EXPECT_EQ(a.use_count(), 1);
}

TEST(ObjDict, StaleEntriesAreRemappedOrDropped) {
  ObjDict dict("OD_JSON");
  auto a = make_object("A");
  auto b = make_object("B");
  ASSERT_TRUE(dict.map_index(1, a));
  ASSERT_TRUE(dict.map_index(2, b));
  ASSERT_TRUE(dict.map_index(3, make_object("C")));
  remove_object(a);
  remove_object(b);

  const auto stale = dict.stale_entries();
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].index, 1);
  EXPECT_EQ(stale[0].key, "A");
  EXPECT_EQ(stale[1].key, "B");
  // "A" came back as a new object; "B" did not.
  auto a_again = make_object("A", 42);
  dict.settle_stale(1, stale[0].handle, a_again);
  dict.settle_stale(2, stale[1].handle, nullptr);
  EXPECT_EQ(dict.index_list(), (List{{1, "A"}, {3, "C"}}));
  EXPECT_EQ(*dict.get_value(1, 1, false), SubindexValue(std::uint16_t{42}));

  // A slot mapped anew since the entry was found stale is left alone.
  auto d = make_object("D");
  ASSERT_TRUE(dict.map_index(3, d));
  dict.settle_stale(3, stale[0].handle, nullptr);
  EXPECT_EQ(dict.index_list(), (List{{1, "A"}, {3, "D"}}));
}

TEST(ObjDict, RebuildReplacesEverything) {
  ObjDict dict("OD_JSON");
  auto a = make_object("A");
  ASSERT_TRUE(dict.map_index(1, a));
  ASSERT_TRUE(dict.map_index(2, a));
  ObjDict::Entries entries;
  auto b = make_object("B", 9);
  entries.emplace_back(2, std::pair(std::string("B"), b));
  entries.emplace_back(0xFFFF, std::pair(std::string("B"), b));
  dict.rebuild(std::move(entries));
  EXPECT_EQ(dict.index_list(), (List{{2, "B"}, {0xFFFF, "B"}}));
  EXPECT_EQ(dict.get_value(1, 1, false).error(), ObjDictError::IndexDoesNotExist);
  EXPECT_EQ(*dict.get_value(0xFFFF, 1, false), SubindexValue(std::uint16_t{9}));
  EXPECT_EQ(a.use_count(), 1);
  dict.rebuild({});
  EXPECT_EQ(dict.index_list(), List{});
  EXPECT_EQ(b.use_count(), 1);
}

// Whether another thread could take the mutex just now.
bool free_elsewhere(std::mutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

// A hold keeps the object of one index locked from one call to the next, lets go for another
// index, after kMaxRun calls and at release(), and unmaps a removed object as with_object does.
TEST(ObjDictThreads, AHoldKeepsOneObjectLockedAcrossARun) {
  ObjDict dict("OD_JSON");
  auto a = make_object("A");
  auto b = make_object("B");
  ASSERT_TRUE(dict.map_index(1, a));
  ASSERT_TRUE(dict.map_index(2, b));
  ObjDict::ObjectHold hold(dict);
  std::vector<bool> again;  // still_held() in each call
  const auto write = [&](std::uint16_t index, std::uint16_t value) {
    return hold.with_object(index, [&](DictionaryObject& object) -> Result<void, ObjDictError> {
      again.push_back(hold.still_held());
      EXPECT_TRUE(object.set_subindex_value(1, value, false, false).ok());
      return {};
    });
  };

  ASSERT_TRUE(write(1, 10));
  ASSERT_TRUE(write(1, 11));
  EXPECT_FALSE(free_elsewhere(a->mutex));
  ASSERT_TRUE(write(2, 20));
  EXPECT_TRUE(free_elsewhere(a->mutex));
  EXPECT_FALSE(free_elsewhere(b->mutex));
  EXPECT_EQ(again, (std::vector<bool>{false, true, false}));

  // The hold on 2 began with the last call: the kMaxRun-th call from there takes it anew.
  again.clear();
  for (unsigned i = 1; i <= ObjDict::ObjectHold::kMaxRun; ++i) ASSERT_TRUE(write(2, 20));
  EXPECT_FALSE(again.back());
  EXPECT_EQ(std::count(again.begin(), again.end(), false), 1);

  hold.release();
  EXPECT_TRUE(free_elsewhere(b->mutex));
  EXPECT_EQ(*dict.get_value(1, 1, false), SubindexValue(std::uint16_t{11}));
  EXPECT_EQ(*dict.get_value(2, 1, false), SubindexValue(std::uint16_t{20}));

  remove_object(a);
  EXPECT_EQ(write(1, 12).error(), ObjDictError::IndexDoesNotExist);
  EXPECT_EQ(dict.index_list(), (List{{2, "B"}}));
  EXPECT_EQ(write(3, 1).error(), ObjDictError::IndexDoesNotExist);
  EXPECT_TRUE(free_elsewhere(b->mutex));
}

// A reader that finds a removed object lets go of the map before it unmaps the slot; a mapping
// another thread makes in that moment must survive the reader's unmap.
TEST(ObjDictThreads, ALazyUnmapKeepsAMappingMadeMeanwhile) {
  ObjDict dict("OD_JSON");
  auto removed = make_object("Old");
  auto fresh = make_object("New", 77);
  ASSERT_TRUE(dict.map_index(0x1800, removed));
  remove_object(removed);

  std::mutex m;
  std::condition_variable cv;
  bool reader_released = false;
  bool remapped = false;
  dict.set_stale_unmap_hook([&](std::uint16_t) {
    std::unique_lock lock(m);
    reader_released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return remapped; });
  });
  std::thread mapper([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reader_released; });
    lock.unlock();
    ASSERT_TRUE(dict.map_index(0x1800, fresh));  // the reader holds none of the map's locks now
    lock.lock();
    remapped = true;
    cv.notify_all();
  });
  EXPECT_EQ(dict.get_value(0x1800, 1, false).error(), ObjDictError::IndexDoesNotExist);
  mapper.join();
  dict.set_stale_unmap_hook({});
  EXPECT_EQ(dict.index_list(), (List{{0x1800, "New"}}));
  EXPECT_EQ(*dict.get_value(0x1800, 1, false), SubindexValue(std::uint16_t{77}));
}

// Readers and writers of values on threads of their own while the main thread maps, unmaps,
// rebuilds and removes objects: every read answers a value or a map error, and the map ends in
// a consistent state.
TEST(ObjDictThreads, ReadersAndWritersRunAgainstMapChanges) {
  ObjDict dict("OD_JSON");
  constexpr std::uint16_t kIndices = 64;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::uint16_t i = static_cast<std::uint16_t>(t);
      while (!stop.load(std::memory_order_relaxed)) {
        i = static_cast<std::uint16_t>((i + 7) % kIndices);
        if (t == 0) {
          (void)dict.set_value(nullptr, i, 1, std::uint16_t{i}, false, true);
        } else {
          auto value = dict.get_value(i, 1, false);
          if (!value) {
            EXPECT_EQ(value.error(), ObjDictError::IndexDoesNotExist);
          }
        }
        (void)dict.index_list();
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<ObjectHandlePtr> objects;
  for (int round = 0; round < 300; ++round) {
    for (std::uint16_t i = 0; i < kIndices; i += 3)
      ASSERT_TRUE(dict.map_index(i, make_object("K" + std::to_string(round % 5))));
    for (std::uint16_t i = 1; i < kIndices; i += 5) (void)dict.unmap_index(i);
    ObjDict::Entries entries;
    for (std::uint16_t i = 0; i < kIndices; i += 2) {
      objects.push_back(make_object("R" + std::to_string(i)));
      entries.emplace_back(i, std::pair("R" + std::to_string(i), objects.back()));
    }
    dict.rebuild(std::move(entries));
    for (std::size_t k = 0; k < objects.size(); k += 4) remove_object(objects[k]);
    for (const auto& stale : dict.stale_entries()) dict.settle_stale(stale.index, stale.handle, {});
    objects.clear();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  for (const auto& [index, key] : dict.index_list()) {
    auto value = dict.get_value(index, 1, false);
    ASSERT_TRUE(value) << index << " " << key;
  }
}

}  // namespace
