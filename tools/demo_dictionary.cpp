// Creates a small demo dictionary through the dictionary commands, the settings and status
// objects regrelay needs for one Ethernet port "eth0", and the Modbus mapping REGPLAN over the
// demo objects. Objects and the mapping already there are left as they are, so values written
// since the first start survive.
// Usage: demo_dictionary [SOCKET_PATH]   (default /tmp/redis.sock)
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "odstore/records.hpp"
#include "regplan/records.hpp"

using namespace odstore;

namespace {

struct DemoObject {
  std::string key;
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

// The objects regrelay reads and writes for the Ethernet port `port`: its TCP server (slave)
// listens on port 5020, which needs no privileges, and answers unit 1 from REGPLAN; a register
// range that starts on a mapped register may run over unmapped ones (read as 0). The gateway is
// off and has no routes. The TCP client (master) is on, for client requests and gateway routes
// added later. Settings are read-write, status objects read-only: regrelay writes them.
std::vector<DemoObject> modbus_port_objects(const std::string& port) {
  const auto key = [&](const char* object) { return "Modbus/TCP/" + port + "/" + object; };
  constexpr Access rw = Access::ReadWrite;
  constexpr Access ro = Access::ReadOnly;
  constexpr Retention kept = 2;
  const auto counters = [&](std::vector<SubindexDef> defs, std::uint8_t first,
                            std::initializer_list<const char*> names) {
    for (const char* name : names)
      defs.push_back(def(first++, name, std::uint32_t{0}, ro, kVolatile));
    return defs;
  };

  std::vector<DemoObject> objects;
  objects.push_back(
      {key("Slave Settings"),
       ObjectKind::record(),
       "Modbus TCP server settings",
       {def(1, "enabled", true, rw, kept), def(2, "gateway", false, rw, kept),
        def(3, "address", std::uint8_t{1}, rw, kept), def(4, "port", std::uint16_t{5020}, rw, kept),
        def(5, "poll_timeout_s", std::uint16_t{10}, rw, kept),
        def(6, "allow_gaps", true, rw, kept)}});
  // One route string per subindex, none yet.
  objects.push_back({key("Gateway Settings"),
                     ObjectKind::array(DataType::VisibleString),
                     "Modbus TCP gateway routes",
                     {}});
  auto slave_status = counters({def(1, "state", std::uint8_t{0}, ro, kVolatile)}, 2,
                               {"requests_received", "responses_sent", "invalid_requests",
                                "poll_timeouts", "seconds_since_poll"});
  slave_status.push_back(def(7, "poll_timed_out", std::uint8_t{0}, ro, kVolatile));
  objects.push_back(
      {key("Slave Status"), ObjectKind::record(), "Modbus TCP server status", slave_status});
  objects.push_back(
      {key("Gateway Status"), ObjectKind::record(), "Modbus TCP gateway status",
       counters({def(1, "state", std::uint8_t{0}, ro, kVolatile)}, 2,
                {"responses_relayed", "requests_forwarded", "invalid_responses", "timeouts"})});
  objects.push_back({key("Master Settings"),
                     ObjectKind::record(),
                     "Modbus TCP client settings",
                     {def(1, "enabled", true, rw, kept),
                      def(2, "response_timeout_ms", std::uint16_t{1000}, rw, kept)}});
  objects.push_back({key("Master Status"), ObjectKind::record(), "Modbus TCP client status",
                     counters({def(1, "state", std::uint8_t{0}, ro, kVolatile)}, 2,
                              {"responses_received", "requests_sent", "invalid_responses",
                               "response_timeouts"})});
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

// Whether an ADD_SUBINDICES reply for `count` definitions (fewer than 128) accepted them all:
// 0, the count, then 0 per added subindex (a refused one gives 1 and its error).
bool all_added(const std::string& reply, std::size_t count) {
  return reply.size() == count + 2 && reply[0] == 0 &&
         reply.find_first_not_of('\0', 2) == std::string::npos;
}

// Creates `object` unless an object of its key exists, counting it in `created`. Gives false on
// a failed or refused command.
bool ensure_object(redisContext* c, const DemoObject& object, int& created) {
  std::string reply;
  if (!call(c, "INDEX_INFO", encode_to_string(ObjectKeyRequest{object.key}), reply)) return false;
  if (!reply.empty() && reply[0] == 0) return true;
  if (!call(c, "ADD_INDEX",
            encode_to_string(AddIndexRequest{object.key, object.kind, object.name, ""}), reply))
    return false;
  if (reply.empty() || reply[0] != 0) {
    std::fprintf(stderr, "ADD_INDEX %s: refused\n", object.key.c_str());
    return false;
  }
  if (!object.defs.empty()) {
    if (!call(c, "ADD_SUBINDICES", encode_to_string(AddSubindicesRequest{object.key, object.defs}),
              reply))
      return false;
    if (!all_added(reply, object.defs.size())) {
      std::fprintf(stderr, "ADD_SUBINDICES %s: refused\n", object.key.c_str());
      return false;
    }
  }
  std::printf("created %s\n", object.key.c_str());
  ++created;
  return true;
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
  for (auto& object : modbus_port_objects("eth0")) objects.push_back(std::move(object));
  bool ok = true;
  int created = 0;
  for (const auto& object : objects) ok = ok && ensure_object(c, object, created);
  if (ok && created == 0) std::printf("demo dictionary already present\n");
  ok = ok && ensure_mapping(c);
  redisFree(c);
  return ok ? 0 : 1;
}
