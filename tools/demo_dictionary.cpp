// Creates a small demo dictionary through the dictionary commands: the device, Ethernet and I/O
// module objects that libkeyhooks serves, an analogue output object,
// the CANopen objects of node 1 that nodeherald reads and writes, the settings and status objects
// regrelay needs for one Ethernet port "eth0", the Modbus mapping REGPLAN over the demo objects,
// and the two CANopen index maps ODWEAVE (communication objects) and CANOPEN_SYSTEM_MAPPINGS
// (the process data and the coprocessor link's objects), and the PLC host's "User Application"
// objects. Objects and maps already there are left as they are, so values written since the
// first start survive.
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odstore/records.hpp"
#include "regplan/records.hpp"

using namespace odstore;

namespace {

constexpr Access rw = Access::ReadWrite;
constexpr Access ro = Access::ReadOnly;
constexpr Retention kFixed = 1;  // constants of the device
constexpr Retention kKept = 2;   // settings

// Subindex 0 ("Number of Entries") of an ARRAY or RECORD where it must differ from what the store
// creates (read-only, volatile, the highest subindex): a master rewrites it in the PDO mapping
// records and clears the error history through it.
struct EntryCount {
  Access access;
  Retention retention;
  std::uint8_t value;
};

struct DemoObject {
  std::string key;
  ObjectKind kind;
  std::string name;
  std::vector<SubindexDef> defs;
  std::optional<EntryCount> entry_count = std::nullopt;
};

SubindexDef def(std::uint8_t s, const std::string& name, SubindexValue value, Access access,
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

// Subindices first..last, all with the same value, named `name` and their number.
std::vector<SubindexDef> run_of(std::uint8_t first, std::uint8_t last, const std::string& name,
                                const SubindexValue& value, Access access, Retention retention) {
  std::vector<SubindexDef> defs;
  for (unsigned s = first; s <= last; ++s)
    defs.push_back(def(static_cast<std::uint8_t>(s), name + " " + std::to_string(s - first + 1),
                       value, access, retention));
  return defs;
}

std::vector<DemoObject> demo_objects() {
  std::vector<DemoObject> objects;
  objects.push_back({"Modules/2/AO Value", ObjectKind::array(DataType::Unsigned16),
                     "Analogue outputs", run_of(1, 4, "Output", std::uint16_t{0}, rw, 1)});
  return objects;
}

// The objects whose values libkeyhooks computes on each read (from the platform files, the clock
// and the I/O modules' raw objects) or applies on each write; what they store is shown only where
// no callback is installed (Device Time 9 and 10, Description 5).
std::vector<DemoObject> device_objects() {
  std::vector<DemoObject> objects;
  objects.push_back({"Device/Device Time",
                     ObjectKind::record(),
                     "Device clock",
                     {def(1, "UnixTime", std::int64_t{0}, rw, kVolatile),
                      def(2, "Year", std::uint16_t{0}, ro, kVolatile),
                      def(3, "Month", std::uint8_t{0}, ro, kVolatile),
                      def(4, "Day", std::uint8_t{0}, ro, kVolatile),
                      def(5, "Day of Week", std::uint8_t{0}, ro, kVolatile),
                      def(6, "Hour", std::uint8_t{0}, ro, kVolatile),
                      def(7, "Minute", std::uint8_t{0}, ro, kVolatile),
                      def(8, "Second", std::uint8_t{0}, ro, kVolatile),
                      def(9, "Time Zone", std::string("UTC"), rw, kKept),
                      def(10, "NTP Enabled", false, rw, kKept),
                      def(11, "Nanoseconds", std::uint32_t{0}, ro, kVolatile),
                      def(12, "UC UnixTime", std::int64_t{0}, rw, kVolatile)}});
  objects.push_back({"Device/Description",
                     ObjectKind::record(),
                     "Device description",
                     {def(1, "Model", std::string(""), ro, kVolatile),
                      def(2, "Product Code", std::uint32_t{0}, ro, kVolatile),
                      def(3, "Board Version", std::uint32_t{0}, ro, kVolatile),
                      def(4, "Device UID", std::uint32_t{0}, ro, kVolatile),
                      def(5, "Location", std::string(""), rw, kKept),
                      def(6, "Software Version", std::uint32_t{0}, ro, kVolatile)}});
  objects.push_back({"Device/Module List",
                     ObjectKind::record(),
                     "Installed modules",
                     {def(1, "Power Supply Code", std::uint16_t{0}, ro, kVolatile)}});

  const auto counters = [](const std::string& key, const std::string& name) {
    return DemoObject{key,
                      ObjectKind::record(),
                      name,
                      {def(1, "RX Errors", std::uint64_t{0}, ro, kVolatile),
                       def(2, "TX Errors", std::uint64_t{0}, ro, kVolatile),
                       def(3, "RX Bytes", std::uint64_t{0}, ro, kVolatile),
                       def(4, "TX Bytes", std::uint64_t{0}, ro, kVolatile)}};
  };
  objects.push_back(counters("Ethernet/Device/Ethernet 1 Status", "lan1 counters"));
  objects.push_back(counters("Ethernet/Device/Ethernet 2 Status", "lan2 counters"));
  objects.push_back(counters("Ethernet/USB/Ethernet 1 Status", "usb0 counters"));
  // IPv4 addresses as Uint32, the first octet in the least significant byte.
  const auto settings = [](const std::string& key, const std::string& name) {
    return DemoObject{key,
                      ObjectKind::record(),
                      name,
                      {def(1, "DHCP", std::uint8_t{0}, rw, kVolatile),
                       def(2, "Address", std::uint32_t{0}, rw, kVolatile),
                       def(3, "Netmask", std::uint32_t{0}, rw, kVolatile),
                       def(4, "Gateway", std::uint32_t{0}, rw, kVolatile),
                       def(5, "DNS 1", std::uint32_t{0}, rw, kVolatile),
                       def(6, "DNS 2", std::uint32_t{0}, rw, kVolatile)}};
  };
  objects.push_back(settings("Ethernet/Device/Ethernet 1 Settings", "lan1 IPv4 settings"));
  objects.push_back(settings("Ethernet/Device/Ethernet 2 Settings", "lan2 IPv4 settings"));

  // The eight I/O modules: raw inputs and outputs as the coprocessor link writes and reads them,
  // their parameters, and the derived views (AI Float Mag, DI Read Bit, DI Mag, DO Write Bit).
  const auto real32s = ObjectKind::array(DataType::Real32);
  const auto bools = ObjectKind::array(DataType::Boolean);
  for (unsigned n = 1; n <= 8; ++n) {
    const std::string prefix = "Modules/" + std::to_string(n) + "/";
    const std::string module = "module " + std::to_string(n);
    objects.push_back({prefix + "AI Read Float", real32s, "Analogue inputs of " + module,
                       run_of(1, 8, "Input", 0.0f, ro, kVolatile)});
    objects.push_back({prefix + "AI Deadband", real32s, "Deadband in % of the reference",
                       run_of(1, 8, "Deadband", 0.0f, rw, kKept)});
    objects.push_back({prefix + "AI Deadband Ref", real32s, "Deadband reference",
                       run_of(1, 8, "Reference", 100.0f, rw, kKept)});
    objects.push_back({prefix + "AI Float Mag", real32s, "Deadband-filtered analogue inputs",
                       run_of(1, 8, "Input", 0.0f, ro, kVolatile)});
    objects.push_back({prefix + "DI Read Word",
                       ObjectKind::record(),
                       "Digital inputs of " + module + ", one bit each",
                       {def(1, "Inputs", std::uint16_t{0}, ro, kVolatile)}});
    objects.push_back({prefix + "DI Mask", bools, "Digital inputs masked in DI Mag",
                       run_of(1, 10, "Mask", false, rw, kKept)});
    objects.push_back({prefix + "DI Read Bit", bools, "Digital inputs",
                       run_of(1, 10, "Input", false, ro, kVolatile)});
    objects.push_back({prefix + "DI Mag",
                       ObjectKind::record(),
                       "Digital inputs without the masked ones",
                       {def(1, "Inputs", std::uint16_t{0}, ro, kVolatile)}});
    objects.push_back({prefix + "DO Write Word",
                       ObjectKind::record(),
                       "Digital outputs of " + module + ", one bit each",
                       {def(1, "Outputs", std::uint16_t{0}, rw, kKept)}});
    objects.push_back({prefix + "DO Write Bit", bools, "Digital outputs",
                       run_of(1, 10, "Output", false, rw, kVolatile)});
  }
  return objects;
}

// The objects the coprocessor link reads by index: the device status, whose subindex 4 (supply
// good) is the link's mains condition, and the device control word it sends to the coprocessor.
// libkeyhooks computes the status on each read; the stored values show without it.
std::vector<DemoObject> device_link_objects() {
  std::vector<DemoObject> objects;
  objects.push_back({"Device/Device Status",
                     ObjectKind::record(),
                     "Device status",
                     {def(1, "Restart Reason", std::uint16_t{0}, ro, kVolatile),
                      def(3, "Uptime s", std::uint32_t{0}, ro, kVolatile),
                      def(4, "Supply Good", std::uint8_t{1}, ro, kVolatile),
                      def(6, "Temperature C", 0.0f, ro, kVolatile),
                      def(14, "CPU Load %", std::uint8_t{0}, ro, kVolatile),
                      def(15, "Memory Used", std::uint32_t{0}, ro, kVolatile),
                      def(16, "Memory Total", std::uint32_t{0}, ro, kVolatile),
                      def(17, "Disk Used", std::uint64_t{0}, ro, kVolatile),
                      def(18, "Disk Total", std::uint64_t{0}, ro, kVolatile)}});
  objects.push_back({"Device/Device Control",
                     ObjectKind::record(),
                     "Device control word towards the coprocessor",
                     {def(1, "Control", std::uint32_t{0}, rw, kVolatile)}});
  return objects;
}

// The PLC host's objects: the program's description, its status and execution times, and whether
// the host starts it at the end of loading (the demo's sample program: yes).
std::vector<DemoObject> user_application_objects() {
  std::vector<DemoObject> objects;
  objects.push_back({"User Application/Description",
                     ObjectKind::record(),
                     "Description of the PLC program",
                     {def(1, "Project Name", std::string(""), ro, kKept),
                      def(2, "Project Version", std::uint32_t{0}, ro, kKept),
                      def(3, "Build Date", std::uint32_t{0}, ro, kKept)}});
  objects.push_back({"User Application/Status",
                     ObjectKind::record(),
                     "Status of the PLC program",
                     {def(1, "Status", std::uint8_t{0}, ro, kVolatile),
                      def(2, "Execution Time ms", 0.0, ro, kVolatile),
                      def(3, "Average Execution Time ms", 0.0, ro, kVolatile),
                      def(4, "Maximum Execution Time ms", 0.0, ro, kVolatile)}});
  objects.push_back({"User Application/Control",
                     ObjectKind::record(),
                     "Start of the PLC program",
                     {def(1, "Start At Boot", std::uint8_t{1}, rw, kKept)}});
  return objects;
}

// CANopen side of the demo: node 1 at 250 kbit/s with four RPDOs and four TPDOs.
constexpr std::uint8_t kNodeId = 1;
constexpr unsigned kPdoCount = 4;
constexpr std::uint8_t kPdoMappingEntries = 8;
// Where the I/O objects sit in the process data (generic I/O profile): single digital inputs and
// 16-bit analogue outputs.
constexpr std::uint16_t kDigitalInputsIndex = 0x6020;
constexpr std::uint16_t kAnalogueOutputsIndex = 0x6411;

constexpr std::uint32_t mapping_entry(std::uint16_t index, std::uint8_t subindex,
                                      std::uint8_t bits) {
  return std::uint32_t{index} << 16 | std::uint32_t{subindex} << 8 | bits;
}

// Mapping record of a PDO: kPdoMappingEntries entries, the first `used.size()` of them `used`,
// the others 0; subindex 0 the number of entries in use.
DemoObject pdo_mapping(const std::string& key, const std::string& name,
                       const std::vector<std::uint32_t>& used) {
  std::vector<SubindexDef> defs;
  for (std::uint8_t s = 1; s <= kPdoMappingEntries; ++s) {
    const std::uint32_t entry = s <= used.size() ? used[s - 1] : 0;
    defs.push_back(def(s, "Mapped Object " + std::to_string(s), entry, rw, kKept));
  }
  return {key, ObjectKind::record(), name, std::move(defs),
          EntryCount{rw, kKept, static_cast<std::uint8_t>(used.size())}};
}

std::vector<DemoObject> canopen_objects() {
  std::vector<DemoObject> objects;
  // Generic I/O device with digital inputs and analogue outputs.
  objects.push_back({"CANopen/Device Type",
                     ObjectKind::var(),
                     "Device type",
                     {def(0, "Device Type", std::uint32_t{0x00090191}, ro, kFixed)}});
  objects.push_back({"CANopen/Error Register",
                     ObjectKind::var(),
                     "Error register",
                     {def(0, "Error Register", std::uint8_t{0}, ro, kVolatile)}});
  // Subindex 1 takes an emergency (the 8 frame bytes, little-endian; nodeherald sets it back to
  // 0 once sent); the history follows from subindex 2, newest first, a ring of 254 entries (0
  // written to an entry removes that emergency), and subindex 0 counts it (0 clears it).
  {
    auto defs = run_of(2, 255, "Standard Error Field", std::uint32_t{0}, ro, kVolatile);
    defs.insert(defs.begin(), def(1, "Emergency", std::uint64_t{0}, rw, kVolatile));
    objects.push_back({"CANopen/Pre-defined Error Field", ObjectKind::record(),
                       "Pre-defined error field", std::move(defs), EntryCount{rw, kVolatile, 0}});
  }
  // Node id in bits 23-16 and time in ms in bits 15-0 per entry; 0 is unused.
  objects.push_back({"CANopen/Consumer Heartbeat Time", ObjectKind::array(DataType::Unsigned32),
                     "Consumer heartbeat time",
                     run_of(1, 127, "Consumer Heartbeat Time", std::uint32_t{0}, rw, kKept)});
  // The node sends its heartbeat every 5 s, a fixed period.
  objects.push_back({"CANopen/Producer Heartbeat Time",
                     ObjectKind::var(),
                     "Producer heartbeat time",
                     {def(0, "Producer Heartbeat Time", std::uint16_t{5000}, ro, kFixed)}});
  objects.push_back({"CANopen/Identity Object",
                     ObjectKind::record(),
                     "Identity object",
                     {def(1, "Vendor-ID", std::uint32_t{0}, ro, kFixed),
                      def(2, "Product Code", std::uint32_t{1}, ro, kFixed),
                      def(3, "Revision Number", std::uint32_t{0x00010000}, ro, kFixed),
                      def(4, "Serial Number", std::uint32_t{100001}, ro, kFixed)}});

  // RPDO 1 writes the four analogue outputs, TPDO 1 sends the eight digital inputs; the others
  // map nothing until a master maps them. COB-IDs of the predefined connection set.
  std::vector<std::uint32_t> rpdo1, tpdo1;
  for (std::uint8_t s = 1; s <= 4; ++s)
    rpdo1.push_back(mapping_entry(kAnalogueOutputsIndex, s, 16));
  for (std::uint8_t s = 1; s <= 8; ++s) tpdo1.push_back(mapping_entry(kDigitalInputsIndex, s, 1));
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const std::string number = std::to_string(n);
    const std::uint32_t step = 0x100 * (n - 1);
    objects.push_back({"CANopen/Receive PDO Parameter/" + number,
                       ObjectKind::record(),
                       "RPDO " + number + " communication parameter",
                       {def(1, "COB-ID", std::uint32_t{0x200 + step + kNodeId}, rw, kKept),
                        def(2, "Transmission Type", std::uint8_t{255}, rw, kKept),
                        def(3, "Inhibit Time ms", std::uint16_t{0}, rw, kKept),
                        def(5, "Event Timer ms", std::uint16_t{0}, rw, kKept),
                        def(7, "Status", std::uint16_t{0}, ro, kVolatile)}});
    objects.push_back(pdo_mapping("CANopen/Receive PDO Mapping/" + number,
                                  "RPDO " + number + " mapping parameter",
                                  n == 1 ? rpdo1 : std::vector<std::uint32_t>{}));
    objects.push_back({"CANopen/Transmit PDO Parameter/" + number,
                       ObjectKind::record(),
                       "TPDO " + number + " communication parameter",
                       {def(1, "COB-ID", std::uint32_t{0x180 + step + kNodeId}, rw, kKept),
                        def(2, "Transmission Type", std::uint8_t{255}, rw, kKept),
                        def(3, "Inhibit Time ms", std::uint16_t{0}, rw, kKept),
                        def(5, "Event Timer ms", std::uint16_t{0}, rw, kKept),
                        def(6, "SYNC Start Value", std::uint8_t{0}, rw, kKept)}});
    objects.push_back(pdo_mapping("CANopen/Transmit PDO Mapping/" + number,
                                  "TPDO " + number + " mapping parameter",
                                  n == 1 ? tpdo1 : std::vector<std::uint32_t>{}));
  }

  // The node's own settings and state.
  objects.push_back({"CANopen/CANopen Node Id",
                     ObjectKind::record(),
                     "CANopen node id",
                     {def(1, "Node Id", kNodeId, rw, kKept)}});
  objects.push_back({"CANopen/Baudrate",
                     ObjectKind::record(),
                     "CAN bit rate",
                     {def(1, "Bit Rate bit/s", std::uint32_t{250000}, rw, kKept)}});
  objects.push_back({"CANopen/CAN Bus Restart MS",
                     ObjectKind::record(),
                     "CAN bus-off restart delay",
                     {def(1, "Restart Delay ms", std::uint16_t{100}, rw, kKept)}});
  objects.push_back({"CANopen/Node State",
                     ObjectKind::record(),
                     "NMT state of the node",
                     {def(1, "Node State", std::uint8_t{0}, ro, kVolatile)}});
  // 4 lost, 5 back, at the subindex of the monitored node's id.
  objects.push_back({"CANopen/CANopen NMT Nodes Status", ObjectKind::array(DataType::Unsigned8),
                     "Heartbeat state of the monitored nodes",
                     run_of(1, 127, "Node", std::uint8_t{0}, ro, kVolatile)});
  objects.push_back({"CANopen/CAN 1 Status",
                     ObjectKind::record(),
                     "CAN frame counters",
                     {def(1, "Frames Received", std::uint32_t{0}, ro, kVolatile),
                      def(2, "Frames Queued", std::uint32_t{0}, ro, kVolatile),
                      def(3, "NMT Frames Processed", std::uint32_t{0}, ro, kVolatile),
                      def(4, "Frames Written", std::uint32_t{0}, ro, kVolatile)}});
  return objects;
}

struct MapEntry {
  std::uint16_t index;
  std::string key;
};

// ODWEAVE: the communication objects at their communication profile indices, and the node's
// settings and state in the manufacturer area. nodeherald counts its PDOs from the PDO keys here.
std::vector<MapEntry> odweave_entries() {
  std::vector<MapEntry> entries{{0x1000, "CANopen/Device Type"},
                                {0x1001, "CANopen/Error Register"},
                                {0x1003, "CANopen/Pre-defined Error Field"},
                                {0x1016, "CANopen/Consumer Heartbeat Time"},
                                {0x1017, "CANopen/Producer Heartbeat Time"},
                                {0x1018, "CANopen/Identity Object"}};
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    const std::string number = std::to_string(n);
    const auto offset = static_cast<std::uint16_t>(n - 1);
    entries.push_back(
        {static_cast<std::uint16_t>(0x1400 + offset), "CANopen/Receive PDO Parameter/" + number});
    entries.push_back(
        {static_cast<std::uint16_t>(0x1600 + offset), "CANopen/Receive PDO Mapping/" + number});
    entries.push_back(
        {static_cast<std::uint16_t>(0x1800 + offset), "CANopen/Transmit PDO Parameter/" + number});
    entries.push_back(
        {static_cast<std::uint16_t>(0x1A00 + offset), "CANopen/Transmit PDO Mapping/" + number});
  }
  entries.insert(entries.end(), {{0x2100, "CANopen/CANopen Node Id"},
                                 {0x2101, "CANopen/Baudrate"},
                                 {0x2102, "CANopen/CAN Bus Restart MS"},
                                 {0x2103, "CANopen/Node State"},
                                 {0x2104, "CANopen/CANopen NMT Nodes Status"},
                                 {0x2105, "CANopen/CAN 1 Status"}});
  return entries;
}

// CANOPEN_SYSTEM_MAPPINGS: the objects PDO mapping entries name, which the coprocessor link also
// mirrors, and the link's own objects (0x2001 subindex 4 is its mains condition).
std::vector<MapEntry> system_entries() {
  return {{0x2001, "Device/Device Status"},
          {0x2002, "Device/Device Control"},
          {kDigitalInputsIndex, "Modules/1/DI Read Bit"},
          {kAnalogueOutputsIndex, "Modules/2/AO Value"}};
}

// The objects regrelay reads and writes for the Ethernet port `port`: its TCP server (slave)
// listens on port 5020, which needs no privileges, and answers unit 1 from REGPLAN; a register
// range that starts on a mapped register may run over unmapped ones (read as 0). The gateway is
// off and has no routes. The TCP client (master) is on, for client requests and gateway routes
// added later. Settings are read-write, status objects read-only: regrelay writes them.
std::vector<DemoObject> modbus_port_objects(const std::string& port) {
  const auto key = [&](const char* object) { return "Modbus/TCP/" + port + "/" + object; };
  const auto counters = [&](std::vector<SubindexDef> defs, std::uint8_t first,
                            std::initializer_list<const char*> names) {
    for (const char* name : names)
      defs.push_back(def(first++, name, std::uint32_t{0}, ro, kVolatile));
    return defs;
  };

  std::vector<DemoObject> objects;
  objects.push_back({key("Slave Settings"),
                     ObjectKind::record(),
                     "Modbus TCP server settings",
                     {def(1, "enabled", true, rw, kKept), def(2, "gateway", false, rw, kKept),
                      def(3, "address", std::uint8_t{1}, rw, kKept),
                      def(4, "port", std::uint16_t{5020}, rw, kKept),
                      def(5, "poll_timeout_s", std::uint16_t{10}, rw, kKept),
                      def(6, "allow_gaps", true, rw, kKept)}});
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
                     {def(1, "enabled", true, rw, kKept),
                      def(2, "response_timeout_ms", std::uint16_t{1000}, rw, kKept)}});
  objects.push_back({key("Master Status"), ObjectKind::record(), "Modbus TCP client status",
                     counters({def(1, "state", std::uint8_t{0}, ro, kVolatile)}, 2,
                              {"responses_received", "requests_sent", "invalid_responses",
                               "response_timeouts"})});
  return objects;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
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

// Registers 1-4: the analogue outputs; 100-101: the device's unique id; 200: the node id.
// Coils 1-64: the first eight digital inputs of module 1 (eight coils each).
constexpr const char* kDemoMapping =
    R"({"1":{"key":"Modules/2/AO Value","start":1,"count":4},)"
    R"("100":{"key":"Device/Description","start":4,"count":1},)"
    R"("200":{"key":"CANopen/CANopen Node Id","start":1,"count":1},)"
    R"(".1":{"key":"Modules/1/DI Read Bit","start":1,"count":8}})";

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

// Creates the index map `map_key` with `entries` unless the key exists: CANOPEN_CREATE_MAPPING
// answers 01 00 for an existing key, which is left as it is.
bool ensure_index_map(redisContext* c, std::string_view map_key,
                      const std::vector<MapEntry>& entries) {
  std::string request, reply;
  Encoder(request).string(map_key);
  if (!call(c, "CANOPEN_CREATE_MAPPING", request, reply)) return false;
  if (reply == std::string_view("\x01\x00", 2)) {
    std::printf("index map %.*s already present\n", static_cast<int>(map_key.size()),
                map_key.data());
    return true;
  }
  if (reply != std::string_view("\x00", 1)) {
    std::fprintf(stderr, "CANOPEN_CREATE_MAPPING %.*s: refused (%s)\n",
                 static_cast<int>(map_key.size()), map_key.data(), hex(reply).c_str());
    return false;
  }
  for (const auto& entry : entries) {
    request.clear();
    Encoder e(request);
    e.string(map_key);
    e.string(entry.key);
    e.varint(entry.index);
    if (!call(c, "CANOPEN_MAP", request, reply)) return false;
    if (reply != std::string_view("\x00", 1)) {
      std::fprintf(stderr, "CANOPEN_MAP %.*s 0x%04X %s: refused (%s)\n",
                   static_cast<int>(map_key.size()), map_key.data(), entry.index, entry.key.c_str(),
                   hex(reply).c_str());
      return false;
    }
  }
  std::printf("created index map %.*s (%zu indices)\n", static_cast<int>(map_key.size()),
              map_key.data(), entries.size());
  return true;
}

// Whether an ADD_SUBINDICES reply accepted all `count` definitions: 0, the count, then 0 per
// added subindex (a refused one gives 1 and its error).
bool all_added(const std::string& reply, std::size_t count) {
  Decoder d(reply);
  std::uint8_t tag = 1;
  std::uint64_t n = 0;
  if (!d.u8(tag) || tag != 0 || !d.varint<32>(n) || n != count || d.remaining() != count)
    return false;
  return reply.find_first_not_of('\0', reply.size() - count) == std::string::npos;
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
  if (object.entry_count) {
    ChangeSubindexRequest change;
    change.key = object.key;
    change.subindex = 0;
    change.access = object.entry_count->access;
    change.retention = object.entry_count->retention;
    change.value = SubindexValue{object.entry_count->value};
    if (!call(c, "CHANGE_SUBINDEX", encode_to_string(change), reply)) return false;
    if (reply != std::string_view("\x00", 1)) {
      std::fprintf(stderr, "CHANGE_SUBINDEX %s 0: refused (%s)\n", object.key.c_str(),
                   hex(reply).c_str());
      return false;
    }
  }
  std::printf("created %s\n", object.key.c_str());
  ++created;
  return true;
}

constexpr const char* kUsage =
    "usage: demo_dictionary [SOCKET_PATH]\n"
    "  Creates the demo dictionary, its Modbus mapping and its CANopen index maps through the\n"
    "  Redis server on the Unix socket SOCKET_PATH (default /tmp/redis.sock); what is already\n"
    "  there is left as it is.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || first.starts_with('-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* socket_path = argc > 1 ? argv[1] : "/tmp/redis.sock";
  redisContext* c = redisConnectUnix(socket_path);
  if (!c || c->err) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", socket_path, c ? c->errstr : "no memory");
    return 1;
  }
  std::vector<DemoObject> objects;
  for (auto* group : {demo_objects, device_objects, device_link_objects, canopen_objects,
                      user_application_objects})
    for (auto& object : group()) objects.push_back(std::move(object));
  for (auto& object : modbus_port_objects("eth0")) objects.push_back(std::move(object));
  bool ok = true;
  int created = 0;
  for (const auto& object : objects) ok = ok && ensure_object(c, object, created);
  if (ok && created == 0) std::printf("demo dictionary already present\n");
  ok = ok && ensure_mapping(c);
  ok = ok && ensure_index_map(c, "ODWEAVE", odweave_entries());
  ok = ok && ensure_index_map(c, "CANOPEN_SYSTEM_MAPPINGS", system_entries());
  redisFree(c);
  return ok ? 0 : 1;
}
