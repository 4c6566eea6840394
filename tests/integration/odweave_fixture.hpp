// A real server with libodstore, the JSON module and libodweave, and helpers that send the map
// commands with compact-encoded requests and show the replies as hex.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "odstore_fixture.hpp"
#include "odweave/records.hpp"

namespace odtest {

inline RedisServer::Options odweave_server_options(std::string name = "odweave", int port = 0) {
  auto options = odstore_server_options(std::move(name), port);
  options.modules.push_back({JSONMODULE_PATH, {}});
  options.modules.push_back({ODWEAVE_MODULE_PATH, {}});
  options.config = {{"enable-debug-command", "yes"}};
  return options;
}

// An index as the document names it: upper-case hex without leading zeros.
inline std::string index_text(std::uint16_t index) {
  char text[8];
  std::snprintf(text, sizeof text, "%X", index);
  return text;
}

// Reply helpers for one map key. Each answers the reply's hex ("00", "01 0b 02").
struct Map {
  RedisClient& c;
  std::string key = "ODWEAVE";

  std::string create() { return with_key("CANOPEN_CREATE_MAPPING"); }
  std::string remove() { return with_key("CANOPEN_REMOVE_MAPPING"); }
  std::string reload() { return with_key("CANOPEN_RELOAD_MAPPING"); }
  std::string get_document() { return with_key("CANOPEN_GET_JSON_MAPPINGS"); }
  std::string set_document(std::string_view json) {
    return hex_of(call(c, "CANOPEN_SET_JSON_MAPPINGS", odweave::MappingJsonRequest{key, json}));
  }
  std::string map(std::string_view object, std::uint16_t index) {
    return hex_of(call(c, "CANOPEN_MAP", odweave::IndexMapRequest{key, object, index}));
  }
  std::string unmap(std::uint16_t index) {
    return hex_of(call(c, "CANOPEN_UNMAP", odweave::IndexUnmapRequest{key, index}));
  }
  std::string get(std::uint16_t index, std::uint8_t s, bool check_access = false) {
    return hex_of(call(c, "CANOPEN_GET", odweave::IndexValueRequest{key, check_access, index, s}));
  }
  std::string set(std::uint16_t index, std::uint8_t s, odstore::SubindexValue value,
                  bool check_access = false) {
    return hex_of(call(c, "CANOPEN_SET",
                       odweave::IndexValueWriteRequest{key, check_access, index, s, value}));
  }
  // Replaces the document and rebuilds the map from it.
  void load(std::string_view json) {
    ASSERT_EQ(set_document(json), "00") << json;
    ASSERT_EQ(reload(), "00") << json;
  }

  // ODSTORE_LIST in the order it came, "1A00=K 2000=T" ("" for an empty map), or the reply's
  // hex when it failed.
  std::string list() {
    const Reply r = call(c, "ODSTORE_LIST", odweave::MappingKeyRequest{key});
    if (!r.is_string() || r.str.empty() || r.str[0] != 0) return hex_of(r);
    auto decoded = odstore::decode_from<odweave::IndexListReply>(std::string_view(r.str).substr(1));
    if (!decoded) return "undecodable: " + hex_of(r);
    std::string text;
    for (const auto& [index, object] : decoded->entries)
      text += (text.empty() ? "" : " ") + index_text(index) + "=" + object;
    return text;
  }
  // The document as JSON.GET gives it, or a description of another reply.
  std::string document() {
    const Reply r = c.command({"JSON.GET", key + "_JSON"});
    return r.is_string() ? r.str : r.to_string();
  }

 private:
  std::string with_key(std::string_view command) {
    return hex_of(call(c, command, odweave::MappingKeyRequest{key}));
  }
};

class OdweaveTest : public OdstoreTest {
 protected:
  RedisServer::Options server_options() override { return odweave_server_options(); }

  Map map(std::string key = "ODWEAVE") { return Map{*client_, std::move(key)}; }
  // A VAR object holding one UNSIGNED8 at subindex 0.
  void add_var(std::string_view key, std::uint8_t value) {
    add_object(key, odstore::ObjectKind::var(), {def(0, value)});
  }
};

}  // namespace odtest
