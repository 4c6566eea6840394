// Creates a small demo dictionary through the dictionary commands, and the Modbus mapping REGPLAN
// over it, unless they are already there.
// Usage: demo_dictionary [SOCKET_PATH]   (default /tmp/redis.sock)
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "odstore/records.hpp"
#include "regplan/records.hpp"

using namespace odstore;

namespace {

struct DemoObject {
  const char* key;
  ObjectKind kind;
  const char* name;
  std::vector<SubindexDef> defs;
};

SubindexDef def(std::uint8_t s, const char* name, SubindexValue value, Access access,
                Retention retention) {
  SubindexDef d;
  d.subindex = s;
  d.name = name;
  d.data_type = data_type_of(value);
  d.access = access;
  d.retention = retention;
  d.default_value = value;
  d.value = std::move(value);
  return d;
}

std::vector<DemoObject> demo_objects() {
  std::vector<DemoObject> objects;
  objects.push_back({"Device/Description",
                     ObjectKind::record(),
                     "Device description",
                     {def(1, "Vendor Name", std::string("Demo Controls"), Access::ReadOnly, 1),
                      def(2, "Product Name", std::string("IO Controller"), Access::ReadOnly, 1),
                      def(3, "Serial Number", std::uint32_t{100001}, Access::ReadOnly, 1),
                      def(4, "Location", std::string(""), Access::ReadWrite, 2)}});
  objects.push_back({"CANopen/Node State",
                     ObjectKind::var(),
                     "NMT state of the node",
                     {def(0, "Node State", std::uint8_t{0}, Access::ReadWrite, 0)}});
  objects.push_back({"CANopen/Node Id",
                     ObjectKind::var(),
                     "CANopen node id",
                     {def(0, "Node Id", std::uint8_t{1}, Access::ReadWrite, 2)}});
  std::vector<SubindexDef> inputs;
  for (std::uint8_t i = 1; i <= 8; ++i)
    inputs.push_back(def(i, ("Input " + std::to_string(i)).c_str(), false, Access::ReadOnly, 0));
  objects.push_back({"Modules/1/DI Mag", ObjectKind::array(DataType::Boolean), "Digital inputs",
                     std::move(inputs)});
  std::vector<SubindexDef> outputs;
  for (std::uint8_t i = 1; i <= 4; ++i)
    outputs.push_back(
        def(i, ("Output " + std::to_string(i)).c_str(), std::uint16_t{0}, Access::ReadWrite, 1));
  objects.push_back({"Modules/2/AO Value", ObjectKind::array(DataType::Unsigned16),
                     "Analogue outputs", std::move(outputs)});
  return objects;
}

bool call(redisContext* c, const char* command, const std::string& arg, std::string& reply_out) {
  const char* argv[] = {command, arg.data()};
  const std::size_t lens[] = {std::strlen(command), arg.size()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens));
  if (!reply) {
    std::fprintf(stderr, "%s: connection error: %s\n", command, c->errstr);
    return false;
  }
  const bool ok = reply->type == REDIS_REPLY_STRING;
  if (ok)
    reply_out.assign(reply->str, reply->len);
  else
    std::fprintf(stderr, "%s: %s\n", command, reply->str ? reply->str : "unexpected reply");
  freeReplyObject(reply);
  return ok;
}

// Registers 1-4: the analogue outputs; 100-101: the serial number; 200: the node id.
// Coils 1-64: the digital inputs (eight coils each).
constexpr const char* kDemoMapping = R"({"1":{"key":"Modules/2/AO Value","start":1,"count":4},)"
                                     R"("100":{"key":"Device/Description","start":3,"count":1},)"
                                     R"("200":{"key":"CANopen/Node Id","start":0,"count":1},)"
                                     R"(".1":{"key":"Modules/1/DI Mag","start":1,"count":8}})";

bool ensure_mapping(redisContext* c) {
  constexpr const char* key = "REGPLAN";
  std::string reply;
  if (!call(c, "MODBUS_MAPPING_LIST", encode_to_string(regplan::MappingKeyRequest{key}), reply))
    return false;
  if (!reply.empty() && reply[0] == 0) {
    std::printf("demo mapping already present\n");
    return true;
  }
  const bool created =
      call(c, "MODBUS_CREATE_MAPPING", encode_to_string(regplan::MappingKeyRequest{key}), reply) &&
      call(c, "MODBUS_SET_JSON_MAPPINGS",
           encode_to_string(regplan::MappingJsonRequest{key, kDemoMapping}), reply) &&
      call(c, "MODBUS_RELOAD_MAPPING", encode_to_string(regplan::MappingKeyRequest{key}), reply);
  if (created) std::printf("created mapping %s\n", key);
  return created;
}

}  // namespace

int main(int argc, char** argv) {
  const char* socket_path = argc > 1 ? argv[1] : "/tmp/redis.sock";
  redisContext* c = redisConnectUnix(socket_path);
  if (!c || c->err) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", socket_path, c ? c->errstr : "no memory");
    return 1;
  }
  auto objects = demo_objects();
  std::string reply;
  if (!call(c, "INDEX_INFO", encode_to_string(ObjectKeyRequest{objects.front().key}), reply))
    return 1;
  if (!reply.empty() && reply[0] == 0) {
    std::printf("demo dictionary already present\n");
  } else {
    for (const auto& object : objects) {
      if (!call(c, "ADD_INDEX",
                encode_to_string(AddIndexRequest{object.key, object.kind, object.name, ""}),
                reply) ||
          !call(c, "ADD_SUBINDICES",
                encode_to_string(AddSubindicesRequest{object.key, object.defs}), reply))
        return 1;
      std::printf("created %s\n", object.key);
    }
  }
  const bool mapped = ensure_mapping(c);
  redisFree(c);
  return mapped ? 0 : 1;
}
