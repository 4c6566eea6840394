// The PLC host in process, without a server: the database functions as a program gets them (the
// DbEntryFunctions table) against a key registry of test objects, and the PLC object driving the
// sample program and its variants from a work directory.
#define REDISMODULE_MAIN  // the module API's function pointers, all null: no server here
#include "redismodule.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cyclehost/db_access.hpp"
#include "cyclehost/iec.hpp"
#include "cyclehost/plc_object.hpp"
#include "odstore/object.hpp"
#include "odstore/registry.hpp"
#include "support/wait_until.hpp"

// The program's files are made durable by fsync, which this test can make fail for directories
// (EIO) once the md5 file holds `md5_switched_to`: a failure after the rename that switched
// programs.
std::atomic<const char*> md5_path_watched{nullptr};
std::atomic<const char*> md5_switched_to{nullptr};

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  const char* md5_path = md5_path_watched.load();
  const char* switched_to = md5_switched_to.load();
  struct stat st {};
  if (md5_path && switched_to && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::ifstream md5(md5_path);
    if (std::string(std::istreambuf_iterator<char>(md5), {}) == switched_to) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace cyclehost;
using odstore::Access;
using odstore::SubindexValue;

struct Slot {
  std::uint8_t s;
  SubindexValue value;
  Access access = Access::ReadWrite;
};

// One value of each type at subindices 1 to 12, then a read-only and a write-only UDINT.
std::vector<Slot> typed_slots() {
  return {{1, false},
          {2, std::int8_t{-8}},
          {3, std::int16_t{-16}},
          {4, std::int32_t{-32}},
          {5, std::int64_t{-64}},
          {6, std::uint8_t{8}},
          {7, std::uint16_t{16}},
          {8, std::uint32_t{32}},
          {9, std::uint64_t{64}},
          {10, 1.5f},
          {11, 2.5},
          {12, std::string("text")},
          {13, std::uint32_t{13}, Access::ReadOnly},
          {14, std::uint32_t{14}, Access::WriteOnly},
          {15, std::string(200, 's')}};
}

// The registry the functions work on: set once, never destroyed (program threads may outlive a
// test).
odstore::KeyRegistry& registry() {
  static odstore::KeyRegistry* reg = [] {
    auto shared = std::make_shared<odstore::KeyRegistry>();
    set_registry(shared);  // keeps its own reference for good
    return shared.get();
  }();
  return *reg;
}

void put_object(const std::string& key, const std::vector<Slot>& slots) {
  odstore::DictionaryObject object(key, odstore::ObjectKind::record(), "name", "",
                                   std::make_shared<odstore::SharedServerContext>());
  for (const Slot& slot : slots) {
    odstore::SubindexDef def;
    def.subindex = slot.s;
    def.data_type = odstore::data_type_of(slot.value);
    def.access = slot.access;
    def.retention = odstore::kVolatile;
    def.value = slot.value;
    def.default_value = slot.value;
    ASSERT_TRUE(object.add_subindex(slot.s, odstore::Subindex::from_def(def)));
  }
  auto handle = std::make_shared<odstore::ObjectHandle>();
  handle->object.emplace(std::move(object));
  registry().insert(key, std::move(handle));
}

SubindexValue value_of(const std::string& key, std::uint8_t s) {
  auto value = get_db_value(key, s, false);
  EXPECT_TRUE(value) << key << " " << int(s);
  return value ? *value : SubindexValue(false);
}

IEC_STRING iec(std::string_view text) {
  IEC_STRING s;
  text_to_iec_string(text, s);
  return s;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry();
    put_object("App/Values", typed_slots());
    put_object("Plain/Values", typed_slots());
    put_object("app/lower", typed_slots());
    put_object("User Application/Description",
               {{1, std::string()}, {2, std::uint32_t{0}}, {3, std::uint32_t{0}}});
    put_object("User Application/Status", {{1, std::uint8_t{0}}, {2, 0.0}, {3, 0.0}, {4, 0.0}});
    put_object("User Application/Control",
               {{1, std::uint8_t{0}}, {2, std::uint8_t{0}, Access::ReadOnly}});
    put_object("Modules/1/DI Read Bit", {{1, true, Access::ReadOnly}});
    put_object("Modules/2/AO Value", {{1, std::uint16_t{0}}, {2, std::uint16_t{0}}});
    get_db_entry_functions(&db_);
    char dir[] = "/tmp/cyclehost_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    workdir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(workdir_, ignored);
  }

  // Puts the sample variant `variant` into the work directory under the name `name`.
  void install(const std::string& variant, const std::string& name = "0123456789abcdef") {
    fs::copy_file(std::string(SAMPLE_PLC_DIR) + "/" + variant + ".so",
                  workdir_ + "/" + name + ".so", fs::copy_options::overwrite_existing);
    std::ofstream(workdir_ + "/lasttransferedPLC.md5") << name;
    std::ofstream(workdir_ + "/extra_files.txt");
  }

  DbEntryFunctions db_{};
  std::string workdir_;
};

// ---- the database functions
// ----------------------------------------------------------------------

TEST_F(HostTest, TableHoldsTheExportedFunctionsInSlotOrder) {
  void* const* slots = reinterpret_cast<void* const*>(&db_);
  EXPECT_EQ(slots[0], reinterpret_cast<void*>(&_getDBEntryBOOL));
  EXPECT_EQ(slots[15], reinterpret_cast<void*>(&_getDBEntrySTRING));
  EXPECT_EQ(slots[16], reinterpret_cast<void*>(&_getDBEntries));
  EXPECT_EQ(slots[17], reinterpret_cast<void*>(&_setDBEntryBOOL));
  EXPECT_EQ(slots[33], reinterpret_cast<void*>(&_setDBEntries));
  EXPECT_EQ(slots[34], reinterpret_cast<void*>(&_setExecTime));
  // The aliases are one function under two names.
  EXPECT_EQ(db_.get_BYTE, db_.get_USINT);
  EXPECT_EQ(db_.get_WORD, db_.get_UINT);
  EXPECT_EQ(db_.get_DWORD, db_.get_UDINT);
  EXPECT_EQ(db_.get_LWORD, db_.get_ULINT);
  EXPECT_EQ(db_.set_BYTE, db_.set_USINT);
  EXPECT_EQ(db_.set_LWORD, db_.set_ULINT);
  get_db_entry_functions(nullptr);
}

TEST_F(HostTest, ReadersGiveTheirTypeOnly) {
  const IEC_STRING app = iec("App/Values");
  IEC_BOOL b = 9;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  IEC_STRING s{};
  EXPECT_EQ(db_.get_BOOL(app, 1, &b), DB_OK);
  EXPECT_EQ(db_.get_SINT(app, 2, &i8), DB_OK);
  EXPECT_EQ(db_.get_INT(app, 3, &i16), DB_OK);
  EXPECT_EQ(db_.get_DINT(app, 4, &i32), DB_OK);
  EXPECT_EQ(db_.get_LINT(app, 5, &i64), DB_OK);
  EXPECT_EQ(db_.get_BYTE(app, 6, &u8), DB_OK);
  EXPECT_EQ(db_.get_WORD(app, 7, &u16), DB_OK);
  EXPECT_EQ(db_.get_UDINT(app, 8, &u32), DB_OK);
  EXPECT_EQ(db_.get_ULINT(app, 9, &u64), DB_OK);
  EXPECT_EQ(db_.get_REAL(app, 10, &f), DB_OK);
  EXPECT_EQ(db_.get_LREAL(app, 11, &d), DB_OK);
  EXPECT_EQ(db_.get_STRING(app, 12, &s), DB_OK);
  EXPECT_EQ(std::tuple(b, i8, i16, i32, i64, u8, u16, u32, u64, f, d),
            std::tuple(IEC_BOOL{0}, int8_t{-8}, int16_t{-16}, -32, int64_t{-64}, uint8_t{8},
                       uint16_t{16}, 32u, uint64_t{64}, 1.5f, 2.5));
  EXPECT_EQ(std::string_view(s.body, s.length), "text");

  // Another type leaves the destination as it was.
  i32 = 77;
  EXPECT_EQ(db_.get_DINT(app, 8, &i32), DB_TYPE_MISMATCH);
  EXPECT_EQ(i32, 77);
  // A long text is cut at 126 bytes.
  EXPECT_EQ(db_.get_STRING(app, 15, &s), DB_OK);
  EXPECT_EQ(s.length, 126);
  EXPECT_EQ(std::string_view(s.body, 126), std::string(126, 's'));
}

// A thread reads an object again without the registry's lock while the registry is unchanged:
// an object replaced or removed since is seen at the next read.
TEST_F(HostTest, ReadsFollowObjectsReplacedOrRemovedUnderTheirKey) {
  put_object("Swap/Values", {{1, std::uint16_t{1}}});
  EXPECT_EQ(value_of("Swap/Values", 1), SubindexValue(std::uint16_t{1}));
  EXPECT_EQ(value_of("Swap/Values", 1), SubindexValue(std::uint16_t{1}));  // the remembered one
  put_object("Swap/Values", {{1, std::uint16_t{2}}});
  EXPECT_EQ(value_of("Swap/Values", 1), SubindexValue(std::uint16_t{2}));
  registry().remove("Swap/Values");
  const auto gone = get_db_value("Swap/Values", 1, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), DB_NO_OBJECT);
  // More keys than a thread remembers, then the first again.
  for (int i = 0; i < 12; ++i) put_object("Many/" + std::to_string(i), {{1, std::uint8_t(i)}});
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(value_of("Many/" + std::to_string(i), 1), SubindexValue(std::uint8_t(i)));
}

TEST_F(HostTest, ReadRefusals) {
  uint32_t u32 = 0;
  struct Case {
    const char* name;
    std::uint8_t s;
    DbResultCode code;
  };
  const Case cases[] = {
      {"Missing/Object", 1, DB_NO_OBJECT}, {"App/Values", 99, DB_NO_SUBINDEX},
      {"Plain/Values", 14, DB_WRITE_ONLY}, {"app/lower", 14, DB_WRITE_ONLY},
      {"App/Values", 14, DB_OK},           {"Plain/Values", 13, DB_OK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_.get_UDINT(iec(c.name), c.s, &u32), c.code) << c.name << " " << int(c.s);

  // Null destinations and names longer than their body are refused.
  EXPECT_EQ(db_.get_UDINT(iec("App/Values"), 8, nullptr), DB_OTHER_ERROR);
  EXPECT_EQ(db_.get_STRING(iec("App/Values"), 12, nullptr), DB_OTHER_ERROR);
  IEC_STRING bad = iec("App/Values");
  bad.length = 127;
  EXPECT_EQ(db_.get_UDINT(bad, 8, &u32), DB_OTHER_ERROR);
}

TEST_F(HostTest, WritersStoreTheirTypeAndHonourAccess) {
  const IEC_STRING app = iec("App/Values");
  EXPECT_EQ(db_.set_BOOL(app, 1, 2), DB_OK);
  EXPECT_EQ(db_.set_SINT(app, 2, 5), DB_OK);
  EXPECT_EQ(db_.set_INT(app, 3, 6), DB_OK);
  EXPECT_EQ(db_.set_DINT(app, 4, 7), DB_OK);
  EXPECT_EQ(db_.set_LINT(app, 5, 8), DB_OK);
  EXPECT_EQ(db_.set_USINT(app, 6, 9), DB_OK);
  EXPECT_EQ(db_.set_UINT(app, 7, 10), DB_OK);
  EXPECT_EQ(db_.set_DWORD(app, 8, 11), DB_OK);
  EXPECT_EQ(db_.set_LWORD(app, 9, 12), DB_OK);
  EXPECT_EQ(db_.set_REAL(app, 10, 0.25f), DB_OK);
  EXPECT_EQ(db_.set_LREAL(app, 11, 0.5), DB_OK);
  EXPECT_EQ(db_.set_STRING(app, 12, iec("new")), DB_OK);
  const std::vector<SubindexValue> expected{true,
                                            std::int8_t{5},
                                            std::int16_t{6},
                                            std::int32_t{7},
                                            std::int64_t{8},
                                            std::uint8_t{9},
                                            std::uint16_t{10},
                                            std::uint32_t{11},
                                            std::uint64_t{12},
                                            0.25f,
                                            0.5,
                                            std::string("new")};
  for (std::uint8_t s = 1; s <= 12; ++s) EXPECT_EQ(value_of("App/Values", s), expected[s - 1]);

  struct Case {
    const char* name;
    std::uint8_t s;
    DbResultCode code;
  };
  const Case cases[] = {
      {"App/Values", 13, DB_OK},  // read-only, no access check for App
      {"Plain/Values", 13, DB_READ_ONLY},
      {"app/lower", 13, DB_READ_ONLY},
      {"User Application/Control", 2, DB_READ_ONLY},
      {"Plain/Values", 14, DB_OK},
      {"Plain/Values", 4, DB_TYPE_MISMATCH},
      {"Plain/Values", 99, DB_NO_SUBINDEX},
      {"Missing/Object", 1, DB_NO_OBJECT},
  };
  for (const Case& c : cases) {
    const auto code = std::string_view(c.name).starts_with("User")
                          ? db_.set_USINT(iec(c.name), c.s, 1)
                          : db_.set_UDINT(iec(c.name), c.s, 100);
    EXPECT_EQ(code, c.code) << c.name << " " << int(c.s);
  }
  EXPECT_EQ(value_of("App/Values", 13), SubindexValue(std::uint32_t{100}));
  EXPECT_EQ(value_of("Plain/Values", 13), SubindexValue(std::uint32_t{13}));

  // A value STRING longer than its body is refused before anything is touched.
  IEC_STRING bad = iec("x");
  bad.length = 200;
  EXPECT_EQ(db_.set_STRING(app, 12, bad), DB_OTHER_ERROR);
  EXPECT_EQ(value_of("App/Values", 12), SubindexValue(std::string("new")));
}

TEST_F(HostTest, BatchReadWalksTheValueSlots) {
  const std::uint8_t subindices[] = {99, 1, 11, 12, 8, 14};
  const std::uint8_t types[] = {DB_TYPE_DINT,   DB_TYPE_BOOL, DB_TYPE_LREAL,
                                DB_TYPE_STRING, DB_TYPE_DINT, DB_TYPE_UDINT};
  unsigned char values[512] = {};
  DbResultCode results[6];
  ASSERT_EQ(db_.get_entries(iec("Plain/Values"), subindices, 6, types, values, results), DB_OK);
  EXPECT_EQ(std::vector<DbResultCode>(results, results + 6),
            (std::vector<DbResultCode>{DB_NO_SUBINDEX, 0, 0, 0, DB_TYPE_MISMATCH, DB_WRITE_ONLY}));
  EXPECT_EQ(values[0], 0);  // the BOOL (false) in the first 4-byte slot
  double d;
  std::memcpy(&d, values + 4, 8);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(values[12], 4);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(values) + 13, 4), "text");

  // The object missing: one code for the call, results untouched.
  results[0] = 1234;
  EXPECT_EQ(db_.get_entries(iec("Missing/Object"), subindices, 1, types, values, results),
            DB_NO_OBJECT);
  EXPECT_EQ(results[0], 1234u);
  EXPECT_EQ(db_.get_entries(iec("App/Values"), nullptr, 1, types, values, results), DB_OTHER_ERROR);
  EXPECT_EQ(db_.get_entries(iec("App/Values"), subindices, 1, types, values, nullptr),
            DB_OTHER_ERROR);
}

TEST_F(HostTest, BatchWriteReadsSlotsAndGoesOnPastRefusals) {
  unsigned char values[256] = {};
  const std::int64_t big = -99;
  const float real = 4.5f;
  std::memcpy(values, &big, 8);
  std::memcpy(values + 8, &real, 4);
  values[12] = 1;  // a USINT for the read-only subindex
  const std::uint32_t u32 = 77;
  std::memcpy(values + 16, &u32, 4);
  const std::uint8_t subindices[] = {5, 10, 13, 8};
  const std::uint8_t types[] = {DB_TYPE_LINT, DB_TYPE_REAL, DB_TYPE_UDINT, DB_TYPE_UDINT};
  DbResultCode results[4];
  ASSERT_EQ(db_.set_entries(iec("Plain/Values"), subindices, 4, types, values, results), DB_OK);
  EXPECT_EQ(std::vector<DbResultCode>(results, results + 4),
            (std::vector<DbResultCode>{0, 0, DB_READ_ONLY, 0}));
  EXPECT_EQ(value_of("Plain/Values", 5), SubindexValue(std::int64_t{-99}));
  EXPECT_EQ(value_of("Plain/Values", 10), SubindexValue(4.5f));
  EXPECT_EQ(value_of("Plain/Values", 8), SubindexValue(std::uint32_t{77}));

  // An unknown type code writes nothing at all.
  const std::uint8_t unknown[] = {DB_TYPE_LINT, 10};
  std::memcpy(values, &u32, 4);
  EXPECT_EQ(db_.set_entries(iec("Plain/Values"), subindices, 2, unknown, values, results),
            DB_OTHER_ERROR);
  EXPECT_EQ(value_of("Plain/Values", 5), SubindexValue(std::int64_t{-99}));

  // An empty batch only looks for the object.
  EXPECT_EQ(db_.set_entries(iec("Plain/Values"), subindices, 0, types, values, results), DB_OK);
  EXPECT_EQ(db_.set_entries(iec("Missing/Object"), subindices, 0, types, values, results),
            DB_NO_OBJECT);
  EXPECT_EQ(db_.set_entries(iec("Plain/Values"), subindices, 1, nullptr, values, results),
            DB_OTHER_ERROR);
}

TEST_F(HostTest, ExecTimePublishesTheWindow) {
  for (int i = 1; i <= 31; ++i) ASSERT_EQ(db_.set_exec_time(i), DB_OK);
  EXPECT_EQ(value_of("User Application/Status", 2), SubindexValue(31.0));
  EXPECT_EQ(value_of("User Application/Status", 3), SubindexValue(16.5));
  EXPECT_EQ(value_of("User Application/Status", 4), SubindexValue(31.0));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(db_.set_exec_time(0.0), DB_OK);
  EXPECT_EQ(value_of("User Application/Status", 4), SubindexValue(0.0));

  // Without the status object the sample still enters the window.
  registry().remove("User Application/Status");
  EXPECT_EQ(db_.set_exec_time(30.0), DB_NO_OBJECT);
  put_object("User Application/Status", {{1, std::uint8_t{0}}, {2, 0.0}, {3, 0.0}, {4, 0.0}});
  EXPECT_EQ(db_.set_exec_time(0.0), DB_OK);
  EXPECT_EQ(value_of("User Application/Status", 3), SubindexValue(1.0));
  put_object("User Application/Status", {{1, std::uint8_t{0}}, {2, 0.0}});
  EXPECT_EQ(db_.set_exec_time(0.0), DB_NO_SUBINDEX);
}

// ---- the PLC object
// ------------------------------------------------------------------------------

std::string error_of(const Result<std::uint32_t, std::string>& r) {
  return r ? "code " + std::to_string(*r) : r.error();
}

// The bytes of the sample variant `variant`, as the IDE transfers them.
std::vector<std::uint8_t> sample_bytes(const std::string& variant) {
  std::ifstream in(std::string(SAMPLE_PLC_DIR) + "/" + variant + ".so", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostTest, SampleRunsThroughItsLifecycle) {
  install("sample_plc");
  PlcObject plc(workdir_);
  auto report = plc.get_plc_status();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, PlcStatus::Empty);
  EXPECT_EQ(report->log_counts, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));

  ASSERT_EQ(plc.start_plc(), 0u);
  EXPECT_EQ(plc.status(), PlcStatus::Started);
  EXPECT_EQ(value_of("User Application/Description", 1), SubindexValue(std::string("Sample PLC")));
  EXPECT_EQ(value_of("User Application/Description", 2), SubindexValue(std::uint32_t{3}));
  EXPECT_EQ(value_of("User Application/Description", 3), SubindexValue(std::uint32_t{1709622489}));
  // startPLC marks the start from the caller's thread; the cycle counts and publishes its time.
  EXPECT_EQ(value_of("Modules/2/AO Value", 2), SubindexValue(std::uint16_t{1}));
  EXPECT_TRUE(testsupport::wait_until(
      [] { return value_of("Modules/2/AO Value", 1) != SubindexValue(std::uint16_t{0}); },
      std::chrono::seconds(10)));
  EXPECT_TRUE(testsupport::wait_until(
      [] { return value_of("User Application/Status", 4) != SubindexValue(0.0); },
      std::chrono::seconds(10)));

  report = plc.get_plc_status();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, PlcStatus::Started);
  EXPECT_EQ(report->log_counts, (std::array<std::uint32_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(value_of("User Application/Status", 1), SubindexValue(std::uint8_t{2}));

  LogEntry entry = plc.get_log_message(0, 0);
  EXPECT_EQ(std::tuple(entry.code, entry.text, entry.seconds, entry.nanoseconds, entry.tick),
            std::tuple(0u, std::string("Sample PLC started"), 1709622489u, 250000000u, 7u));
  entry = plc.get_log_message(2, 0);
  EXPECT_EQ(entry.text, std::string(1023, 'x'));
  EXPECT_EQ(plc.get_log_message(3, 0).code, kCodeBadText);

  EXPECT_EQ(error_of(plc.control_plc(5)), "Invalid u8 value '5' for PLCControlCmd");
  EXPECT_EQ(error_of(plc.control_plc(1)), "Error controlling PLC: -3");
  EXPECT_EQ(error_of(plc.control_plc(2)), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Paused);
  EXPECT_EQ(error_of(plc.control_plc(0)), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Paused);
  EXPECT_EQ(error_of(plc.control_plc(3)), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Started);

  bool success = false;
  EXPECT_EQ(error_of(plc.stop_plc(success)), "code 0");
  EXPECT_TRUE(success);
  EXPECT_EQ(plc.status(), PlcStatus::Stopped);
  EXPECT_EQ(value_of("Modules/2/AO Value", 2), SubindexValue(std::uint16_t{0}));
  // The stop reset the program's counts; the next query takes them.
  report = plc.get_plc_status();
  EXPECT_EQ(report->log_counts, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));

  // The cycle has ended: the counter stays.
  const SubindexValue counter = value_of("Modules/2/AO Value", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(value_of("Modules/2/AO Value", 1), counter);

  EXPECT_EQ(error_of(plc.repair_plc()), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Empty);
  EXPECT_FALSE(fs::exists(workdir_ + "/lasttransferedPLC.md5"));
  EXPECT_FALSE(fs::exists(workdir_ + "/0123456789abcdef.so"));
  EXPECT_FALSE(fs::exists(workdir_ + "/extra_files.txt"));
}

TEST_F(HostTest, RepairStopsARunningProgramFirst) {
  install("sample_plc");
  PlcObject plc(workdir_);
  ASSERT_EQ(plc.start_plc(), 0u);
  ASSERT_EQ(error_of(plc.control_plc(2)), "code 0");
  EXPECT_EQ(error_of(plc.repair_plc()), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Empty);
  // startPLC's mark is cleared by stopPLC: the program was stopped before it went.
  EXPECT_EQ(value_of("Modules/2/AO Value", 2), SubindexValue(std::uint16_t{0}));
}

TEST_F(HostTest, ProgramThatCannotBeStoppedIsNotRepaired) {
  install("sample_plc_stop_fails");
  PlcObject plc(workdir_);
  ASSERT_EQ(plc.start_plc(), 0u);
  bool success = true;
  EXPECT_EQ(error_of(plc.stop_plc(success)), "code 9");
  EXPECT_FALSE(success);
  EXPECT_EQ(plc.status(), PlcStatus::Broken);
  EXPECT_EQ(error_of(plc.repair_plc()), "code 9");
  EXPECT_EQ(plc.status(), PlcStatus::Broken);
  EXPECT_TRUE(fs::exists(workdir_ + "/lasttransferedPLC.md5"));
  EXPECT_TRUE(fs::exists(workdir_ + "/0123456789abcdef.so"));
}

TEST_F(HostTest, BrokenStartIsRepaired) {
  install("sample_plc_start_fails");
  PlcObject plc(workdir_);
  EXPECT_EQ(plc.start_plc(), 5u);
  EXPECT_EQ(plc.status(), PlcStatus::Broken);
  EXPECT_EQ(error_of(plc.repair_plc()), "code 0");
  EXPECT_EQ(plc.status(), PlcStatus::Empty);
}

TEST_F(HostTest, MissingEntryPoints) {
  {
    install("sample_plc_no_start", "nostart");
    PlcObject plc(workdir_);
    EXPECT_EQ(plc.start_plc(), kCodeMissingSymbol);
    EXPECT_EQ(plc.status(), PlcStatus::Empty);
  }
  {
    // Without stopPLC the program keeps running: the stop fails, and so does a repair.
    install("sample_plc_no_stop", "nostop");
    PlcObject plc(workdir_);
    ASSERT_EQ(plc.start_plc(), 0u);
    bool success = true;
    EXPECT_EQ(error_of(plc.stop_plc(success)), "code 22");
    EXPECT_TRUE(success);
    EXPECT_EQ(plc.status(), PlcStatus::Started);
    EXPECT_EQ(error_of(plc.repair_plc()), "code 22");
    EXPECT_TRUE(fs::exists(workdir_ + "/nostop.so"));
  }
  {
    // Nothing but the two entry points: no counts, no log, no control, no description.
    put_object("User Application/Description",
               {{1, std::string("old")}, {2, std::uint32_t{44}}, {3, std::uint32_t{0}}});
    install("sample_plc_bare", "bare");
    PlcObject plc(workdir_);
    ASSERT_EQ(plc.start_plc(), 0u);
    EXPECT_EQ(value_of("User Application/Description", 2), SubindexValue(std::uint32_t{44}));
    EXPECT_EQ(plc.get_plc_status()->log_counts, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    const LogEntry entry = plc.get_log_message(0, 0);
    EXPECT_EQ(std::tuple(entry.code, entry.text, entry.seconds), std::tuple(0u, std::string(), 0u));
    EXPECT_EQ(error_of(plc.control_plc(2)), "code 0");
    EXPECT_EQ(plc.status(), PlcStatus::Started);
    EXPECT_EQ(error_of(plc.repair_plc()), "code 0");
  }
}

TEST_F(HostTest, ProgramFilesAndDescription) {
  PlcObject plc(workdir_);
  // No md5 file: nothing to load.
  EXPECT_EQ(plc.start_plc(), kCodeNotLoadable);
  EXPECT_EQ(plc.status(), PlcStatus::Empty);
  EXPECT_FALSE(plc.load_plc());

  // The md5 text is taken as it is, line feed included.
  install("sample_plc", "withlf");
  std::ofstream(workdir_ + "/lasttransferedPLC.md5") << "withlf\n";
  auto loaded = plc.load_plc();
  EXPECT_EQ(loaded ? "loaded" : loaded.error(), "Could not load plc");

  // A project name that is not UTF-8 fails the load but leaves the library loaded: the next
  // start skips the description and starts.
  install("sample_plc_bad_name", "badname");
  loaded = plc.load_plc();
  EXPECT_EQ(loaded ? "loaded" : loaded.error(), "invalid utf-8 sequence of 1 bytes from index 7");
  EXPECT_EQ(plc.start_plc(), 0u);
  // The loaded library stays, even when the md5 file names another program.
  install("sample_plc_unterminated_name", "unterminated");
  loaded = plc.load_plc();
  EXPECT_EQ(loaded ? *loaded : loaded.error(), "unterminated");
  EXPECT_EQ(error_of(plc.repair_plc()), "code 0");

  // The description's symbols are read within their sizes.
  install("sample_plc_unterminated_name", "unterminated");
  ASSERT_TRUE(plc.load_plc());
  EXPECT_EQ(value_of("User Application/Description", 1), SubindexValue(std::string("Sample")));
  EXPECT_EQ(value_of("User Application/Description", 2), SubindexValue(std::uint32_t{3}));
  EXPECT_EQ(value_of("User Application/Description", 3), SubindexValue(std::uint32_t{7}));
  ASSERT_TRUE(plc.unload_plc());

  // Without the description object the first start fails, the second starts.
  registry().remove("User Application/Description");
  install("sample_plc", "nodescription");
  EXPECT_EQ(plc.start_plc(), kCodeNotLoadable);
  EXPECT_EQ(plc.start_plc(), 0u);
  bool success = false;
  EXPECT_EQ(error_of(plc.stop_plc(success)), "code 0");

  // Removal stops at the first file that is missing.
  ASSERT_TRUE(plc.unload_plc());
  fs::remove(workdir_ + "/nodescription.so");
  auto removed = plc.remove_plc_files();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(workdir_ + "/extra_files.txt"));
  EXPECT_FALSE(fs::exists(workdir_ + "/lasttransferedPLC.md5"));
  // With no md5 file there is nothing to remove.
  EXPECT_TRUE(plc.remove_plc_files());
}

// The status object follows every change of status, without a query: each step first puts a
// value there that no status has, and gives what the step answered and what the object holds.
TEST_F(HostTest, StatusObjectFollowsEveryTransition) {
  PlcObject plc(workdir_);
  bool success = false;
  using Outcome = std::pair<std::string, SubindexValue>;
  const auto after = [&](auto&& step) {
    EXPECT_EQ(set_db_value("User Application/Status", 1, std::uint8_t{99}, false), DB_OK);
    std::string answer = step();
    return Outcome(std::move(answer), value_of("User Application/Status", 1));
  };
  const auto status = [](std::uint8_t value) { return SubindexValue(value); };
  const auto start = [&] { return "code " + std::to_string(plc.start_plc()); };
  const auto stop = [&] { return error_of(plc.stop_plc(success)); };
  const auto control = [&](std::uint8_t command) {
    return [&plc, command] { return error_of(plc.control_plc(command)); };
  };
  const auto repair = [&] { return error_of(plc.repair_plc()); };

  install("sample_plc");
  EXPECT_EQ(after(start), Outcome("code 0", status(2)));
  EXPECT_EQ(after(control(2)), Outcome("code 0", status(5)));
  EXPECT_EQ(after(control(3)), Outcome("code 0", status(2)));
  EXPECT_EQ(after(stop), Outcome("code 0", status(1)));
  EXPECT_EQ(after(repair), Outcome("code 0", status(0)));

  // A new program is Stopped.
  const auto seed = plc.seed_blob({});
  ASSERT_TRUE(seed);
  const auto blob = plc.append_blob_chunk(sample_bytes("sample_plc"), *seed);
  ASSERT_TRUE(blob && blob->code == 0);
  EXPECT_EQ(after([&] { return error_of(plc.new_plc("new", blob->id)); }),
            Outcome("code 0", status(1)));
  ASSERT_EQ(repair(), "code 0");

  // A start or a stop that the program refuses: Broken.
  install("sample_plc_start_fails", "startfails");
  EXPECT_EQ(after(start), Outcome("code 5", status(3)));
  ASSERT_EQ(repair(), "code 0");
  install("sample_plc_stop_fails", "stopfails");
  ASSERT_EQ(start(), "code 0");
  EXPECT_EQ(after(stop), Outcome("code 9", status(3)));
  // What leaves the status as it is writes nothing.
  EXPECT_EQ(after(control(0)), Outcome("code 0", status(99)));
}

// A new program that cannot be stored leaves the old one loaded with its files, its list
// included, and the answer is the failure; nothing of the new one stays behind.
TEST_F(HostTest, ProgramThatCannotBeStoredLeavesTheOldOne) {
  install("sample_plc", "old");
  std::ofstream(workdir_ + "/extra_files.txt") << "old list\n";
  PlcObject plc(workdir_);
  ASSERT_EQ(plc.start_plc(), 0u);
  bool success = false;
  ASSERT_EQ(error_of(plc.stop_plc(success)), "code 0");

  struct Case {
    const char* name;
    std::string in_the_way;  // a directory where the step writes a file
    std::string answer;
  };
  const Case cases[] = {
      {"program file", workdir_ + "/new.so", "code 14"},
      {"md5 file", workdir_ + "/lasttransferedPLC.md5.tmp", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.in_the_way + "/blocker");
    const auto seed = plc.seed_blob({});
    ASSERT_TRUE(seed) << c.name;
    const std::uint8_t bytes[] = {1, 2, 3};
    const auto blob = plc.append_blob_chunk(bytes, *seed);
    ASSERT_TRUE(blob && blob->code == 0) << c.name;
    EXPECT_EQ(error_of(plc.new_plc("new", blob->id)), c.answer) << c.name;
    fs::remove_all(c.in_the_way);

    std::ifstream md5(workdir_ + "/lasttransferedPLC.md5");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(md5), {}), "old") << c.name;
    EXPECT_TRUE(fs::exists(workdir_ + "/old.so")) << c.name;
    std::ifstream extra(workdir_ + "/extra_files.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(extra), {}), "old list\n") << c.name;
    EXPECT_FALSE(fs::exists(workdir_ + "/new.so")) << c.name;
    EXPECT_EQ(plc.status(), PlcStatus::Stopped) << c.name;
    // Still loaded: the next start runs the old program.
    ASSERT_EQ(plc.start_plc(), 0u) << c.name;
    EXPECT_EQ(plc.status(), PlcStatus::Started) << c.name;
    ASSERT_EQ(error_of(plc.stop_plc(success)), "code 0") << c.name;
  }
  EXPECT_EQ(plc.get_plc_id().first, "");

  // Stored, the new program replaces the old one and its file.
  const auto seed = plc.seed_blob({});
  ASSERT_TRUE(seed);
  const auto blob = plc.append_blob_chunk(sample_bytes("sample_plc_by_name"), *seed);
  ASSERT_TRUE(blob && blob->code == 0);
  EXPECT_EQ(error_of(plc.new_plc("new", blob->id)), "code 0");
  EXPECT_EQ(plc.get_plc_id().first, "new");
  EXPECT_FALSE(fs::exists(workdir_ + "/old.so"));
  EXPECT_TRUE(fs::exists(workdir_ + "/new.so"));
  ASSERT_EQ(error_of(plc.repair_plc()), "code 0");
}

// Once the md5 file names the new program, a failure (here, making the switch durable) is the
// answer, and the new program's file stays; the old program is unloaded, so the next start runs
// the new one, as a restart would. The old one's file stays too, in case the switch does not
// survive a power loss.
TEST_F(HostTest, FailureAfterTheSwitchKeepsTheNewProgram) {
  install("sample_plc", "old");
  PlcObject plc(workdir_);
  ASSERT_EQ(plc.start_plc(), 0u);
  bool success = false;
  ASSERT_EQ(error_of(plc.stop_plc(success)), "code 0");
  const auto seed = plc.seed_blob({});
  ASSERT_TRUE(seed);
  const auto blob = plc.append_blob_chunk(sample_bytes("sample_plc"), *seed);
  ASSERT_TRUE(blob && blob->code == 0);

  const std::string md5_path = workdir_ + "/lasttransferedPLC.md5";
  md5_path_watched = md5_path.c_str();
  md5_switched_to = "new";
  const auto answer = error_of(plc.new_plc("new", blob->id));
  md5_switched_to = nullptr;
  EXPECT_EQ(answer, "Input/output error (os error 5)");
  std::ifstream md5(md5_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(md5), {}), "new");
  EXPECT_TRUE(fs::exists(workdir_ + "/new.so"));
  EXPECT_TRUE(fs::exists(workdir_ + "/old.so"));

  ASSERT_EQ(plc.start_plc(), 0u);
  void* started = ::dlopen((workdir_ + "/new.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(started, nullptr) << "the old program runs on";
  if (started) ::dlclose(started);
  ASSERT_EQ(error_of(plc.stop_plc(success)), "code 0");
  ASSERT_EQ(error_of(plc.repair_plc()), "code 0");
}

TEST_F(HostTest, StatusThatCannotBePublished) {
  PlcObject plc(workdir_);
  registry().remove("User Application/Status");
  auto report = plc.get_plc_status();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Failed to sync status");
}

}  // namespace
