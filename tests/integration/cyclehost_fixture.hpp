// A real server with libodstore and libcyclehost, the "User Application" objects and the sample
// program's input and output objects, and a helper that puts a sample variant into the PLC work
// directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "odstore_fixture.hpp"

namespace cyclehosttest {

using namespace std::chrono_literals;
using odstore::Access;
using odstore::ObjectKind;
using odtest::def;
using odtest::RedisClient;
using odtest::RedisServer;
using odtest::Reply;

// The IDE port of the test servers (each test binary has a network namespace of its own).
inline constexpr int kIdePort = 16194;

inline RedisServer::Options cyclehost_options(std::string name = "cyclehost",
                                              std::vector<std::string> args = {}) {
  auto options = odtest::odstore_server_options(name);
  if (args.empty()) args = {"/tmp/" + name + "/plc", std::to_string(kIdePort)};
  options.modules.push_back({CYCLEHOST_MODULE_PATH, std::move(args)});
  options.stop_timeout = 5s;
  return options;
}

// The objects of the PLC host and of the sample program.
inline void add_plc_objects(RedisClient& client) {
  using odstore::SubindexValue;
  odtest::add_object(
      client, "User Application/Description", ObjectKind::record(),
      {def(1, std::string(), Access::ReadOnly), def(2, std::uint32_t{0}, Access::ReadOnly),
       def(3, std::uint32_t{0}, Access::ReadOnly)});
  odtest::add_object(
      client, "User Application/Status", ObjectKind::record(),
      {def(1, std::uint8_t{0}, Access::ReadOnly, 0), def(2, 0.0, Access::ReadOnly, 0),
       def(3, 0.0, Access::ReadOnly, 0), def(4, 0.0, Access::ReadOnly, 0)});
  odtest::add_object(client, "User Application/Control", ObjectKind::record(),
                     {def(1, std::uint8_t{0})});
  odtest::add_object(client, "Modules/1/DI Read Bit", ObjectKind::record(),
                     {def(1, true, Access::ReadOnly, 0)});
  odtest::add_object(client, "Modules/2/AO Value", ObjectKind::record(),
                     {def(1, std::uint16_t{0}), def(2, std::uint16_t{0})});
}

// Puts the sample variant `variant` into `workdir` as the current program named `name`.
inline void install_program(const std::string& workdir, const std::string& variant,
                            const std::string& name = "0123456789abcdef0123456789abcdef") {
  namespace fs = std::filesystem;
  fs::create_directories(workdir);
  fs::copy_file(std::string(SAMPLE_PLC_DIR) + "/" + variant + ".so", workdir + "/" + name + ".so",
                fs::copy_options::overwrite_existing);
  std::ofstream(workdir + "/lasttransferedPLC.md5") << name;
  std::ofstream(workdir + "/extra_files.txt");
}

class CyclehostTest : public odtest::OdstoreTest {
 protected:
  RedisServer::Options server_options() override { return cyclehost_options(); }
  void SetUp() override {
    OdstoreTest::SetUp();
    add_plc_objects(*client_);
  }
  std::string workdir() const { return server_->dir() + "/plc"; }
  void install(const std::string& variant) { install_program(workdir(), variant); }
  Reply run(std::initializer_list<std::string_view> args) { return client_->command(args); }
};

}  // namespace cyclehosttest
