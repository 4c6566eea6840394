// The ways a dictionary object can be replaced while a daemon follows it, for tests that run one
// case per way: DEBUG RELOAD, REMOVE_INDEX followed by ADD_INDEX and ADD_SUBINDICES (at once, and
// with half a second before each step), RESTORE with REPLACE, and FLUSHALL followed by
// re-creation. (DEBUG RELOAD needs a server started with "enable-debug-command yes".)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "odstore_fixture.hpp"

namespace odtest {

enum class Way { Reload, RemoveAndAdd, RemovePauseAndAdd, RestoreReplace, FlushAndCreate };

inline auto every_way() {
  return testing::Values(Way::Reload, Way::RemoveAndAdd, Way::RemovePauseAndAdd,
                         Way::RestoreReplace, Way::FlushAndCreate);
}

struct WayName {
  std::string operator()(const testing::TestParamInfo<Way>& info) const {
    switch (info.param) {
      case Way::Reload:
        return "DebugReload";
      case Way::RemoveAndAdd:
        return "RemoveIndexThenAddIndex";
      case Way::RemovePauseAndAdd:
        return "RemoveIndexThenAddIndexWithPauses";
      case Way::RestoreReplace:
        return "RestoreReplace";
      case Way::FlushAndCreate:
        return "FlushallThenCreate";
    }
    return "unknown";
  }
};

inline void PrintTo(Way way, std::ostream* out) {
  *out << WayName()(testing::TestParamInfo<Way>(way, 0));
}

// Whether the way can give the new object other values than the old one had (a reload brings
// back what was there).
inline bool creates_values(Way way) {
  return way != Way::Reload;
}

// An object as it is to be created anew.
struct NewObject {
  std::string key;
  odstore::ObjectKind kind;
  std::vector<odstore::SubindexDef> defs;  // for ADD_SUBINDICES
  std::string dump;                        // for RESTORE: DUMP of the object holding those values
};

// Replaces `objects` in the way `way`; after FLUSHALL, `create_all` makes the dictionary anew.
inline void replace_objects(RedisClient& client, Way way, const std::vector<NewObject>& objects,
                            const std::function<void()>& create_all) {
  using namespace std::chrono_literals;
  const auto remove_all = [&] {
    for (const NewObject& o : objects)
      ASSERT_EQ(hex_of(call(client, "REMOVE_INDEX", odstore::ObjectKeyRequest{o.key})), "00")
          << o.key;
  };
  switch (way) {
    case Way::Reload:
      ASSERT_TRUE(client.command({"DEBUG", "RELOAD"}).is_ok());
      break;
    case Way::RemoveAndAdd:
      remove_all();
      for (const NewObject& o : objects) add_object(client, o.key, o.kind, o.defs);
      break;
    case Way::RemovePauseAndAdd:
      // Half a second without the objects, and half a second with objects of no subindices.
      remove_all();
      std::this_thread::sleep_for(500ms);
      for (const NewObject& o : objects) add_object(client, o.key, o.kind);
      std::this_thread::sleep_for(500ms);
      for (const NewObject& o : objects)
        ASSERT_TRUE(call(client, "ADD_SUBINDICES", odstore::AddSubindicesRequest{o.key, o.defs})
                        .is_string())
            << o.key;
      break;
    case Way::RestoreReplace:
      for (const NewObject& o : objects)
        ASSERT_TRUE(client.command({"RESTORE", o.key, "0", o.dump, "REPLACE"}).is_ok()) << o.key;
      break;
    case Way::FlushAndCreate:
      ASSERT_TRUE(client.command({"FLUSHALL"}).is_ok());
      create_all();
      break;
  }
}

}  // namespace odtest
