// libcyclehost's IDE port in a real server, driven by the IDE-side client: a program transferred
// in chunks and installed, refusals that leave the work directory alone, a trace with a forced
// variable, the plc_ide tool's trace without samples, and the connection's handling of bad
// frames, vanished peers and a second client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "cyclehost_fixture.hpp"
#include "support/ide_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cyclehosttest;
using idetest::Bytes;
using idetest::IdeClient;
using testsupport::wait_until;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes sample_program(const std::string& variant) {
  return read_file(std::string(SAMPLE_PLC_DIR) + "/" + variant + ".so");
}

std::string read_text(const std::string& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CyclehostIdeTest : public CyclehostTest {
 protected:
  void SetUp() override {
    CyclehostTest::SetUp();
    ide_ = std::make_unique<IdeClient>(kIdePort);
  }
  // Transfers the sample variant and checks that it is installed: the code of new_plc.
  std::uint32_t transfer(const std::string& variant, std::size_t chunk = 4096) {
    const auto code = ide_->transfer(sample_program(variant), chunk);
    EXPECT_TRUE(code) << variant;
    return code.value_or(999);
  }
  std::size_t count_in_log(std::string_view text) {
    const std::string out = server_->output_text();
    std::size_t count = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
  }
  std::unique_ptr<IdeClient> ide_;
};

TEST_F(CyclehostIdeTest, TransferInstallsTheProgram) {
  const Bytes program = sample_program("sample_plc");
  const std::string name = idetest::hex(idetest::md5(program));
  EXPECT_EQ(ide_->get_plc_id(), std::pair(std::string(), std::string()));
  ASSERT_EQ(transfer("sample_plc"), 0u);

  // The work directory: the program under its digest, the md5 file, an empty extra-files list,
  // and no blob file left.
  EXPECT_EQ(files_in(workdir()),
            sorted({name + ".so", "extra_files.txt", "lasttransferedPLC.md5", "tmp"}));
  EXPECT_EQ(read_file(workdir() + "/" + name + ".so"), program);
  EXPECT_EQ(read_text(workdir() + "/lasttransferedPLC.md5"), name);
  EXPECT_EQ(fs::file_size(workdir() + "/extra_files.txt"), 0u);
  EXPECT_TRUE(fs::is_empty(workdir() + "/tmp"));
  EXPECT_EQ(ide_->get_plc_id(), std::pair(name, std::string()));
  EXPECT_EQ(ide_->match_md5(name), true);
  EXPECT_EQ(ide_->match_md5(name + "\n"), false);
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Stopped"));
  EXPECT_EQ(odtest::value_text(*client_, "User Application/Description", 1),
            "String(\"Sample PLC\")");

  // Started and Paused refuse a new program with 16, Broken with 22: nothing is touched.
  const auto seed = ide_->seed_blob(idetest::bytes_of("other"));
  ASSERT_TRUE(seed);
  ASSERT_EQ(ide_->start_plc(), 0u);
  const auto running = ide_->new_plc("other", *seed);
  ASSERT_TRUE(running);
  EXPECT_EQ(std::pair(running->flag, running->code), std::pair(false, 16u));
  ASSERT_EQ(ide_->control_plc(2), 0u);
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Paused"));
  EXPECT_EQ(run({"START_USERAPP"}), Reply::error("Userapp is already started"));
  EXPECT_EQ(ide_->new_plc("other", *seed)->code, 16u);
  ASSERT_EQ(ide_->control_plc(3), 0u);
  EXPECT_EQ(read_text(workdir() + "/lasttransferedPLC.md5"), name);
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Started"));

  // The logs of the program over the IDE port.
  const auto log = ide_->get_log_message(0, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->text, "Sample PLC started");
  EXPECT_EQ(std::tuple(log->tick, log->seconds, log->nanoseconds, log->code),
            std::tuple(7u, 1709622489u, 250000000u, 0u));
  EXPECT_EQ(ide_->get_log_message(3, 0)->code, 22u);  // not UTF-8
  const auto status = ide_->get_plc_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 2);
  EXPECT_EQ(status->counts[0], 1u);

  const auto stopped = ide_->stop_plc();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::pair(stopped->flag, stopped->code), std::pair(true, 0u));

  // A second program replaces the first: its files go, the new ones come.
  const Bytes second = sample_program("sample_plc_by_name");
  const std::string second_name = idetest::hex(idetest::md5(second));
  ASSERT_EQ(transfer("sample_plc_by_name", 60 * 1024), 0u);
  EXPECT_EQ(files_in(workdir()),
            sorted({second_name + ".so", "extra_files.txt", "lasttransferedPLC.md5", "tmp"}));
  // The seeded blob is still open until the purge removes its file.
  EXPECT_EQ(files_in(workdir() + "/tmp").size(), 1u);
  EXPECT_EQ(ide_->purge_blobs(), 0u);
  EXPECT_TRUE(fs::is_empty(workdir() + "/tmp"));
  ASSERT_EQ(ide_->start_plc(), 0u);
  EXPECT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != "Uint16(0)"; }, 5s));
  EXPECT_EQ(ide_->stop_plc()->code, 0u);
  EXPECT_EQ(ide_->repair_plc(), 0u);
  EXPECT_EQ(files_in(workdir()), (std::vector<std::string>{"tmp"}));
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Empty"));
}

TEST_F(CyclehostIdeTest, RefusedProgramsTouchNothing) {
  ASSERT_EQ(transfer("sample_plc"), 0u);
  const auto installed = files_in(workdir());
  const std::string md5_text = read_text(workdir() + "/lasttransferedPLC.md5");

  // An open blob holding a whole program.
  const auto empty_seed = ide_->seed_blob({});
  ASSERT_TRUE(empty_seed);
  const auto appended = ide_->append_blob_chunk(sample_program("sample_plc_by_name"), *empty_seed);
  ASSERT_TRUE(appended && appended->code == 0);
  const auto seed = std::optional<Bytes>(appended->id);
  const auto blob_files = files_in(workdir() + "/tmp");
  ASSERT_EQ(blob_files.size(), 1u);
  // Names that are no single file name in the work directory.
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../escaped",
                               "/tmp/abs",
                               "dir/name",
                               std::string("nul\0name", 8),
                               std::string(253, 'a')};
  for (const std::string& name : names) {
    const auto reply = ide_->new_plc(name, *seed);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(std::pair(reply->flag, reply->code), std::pair(false, 14u)) << name;
  }
  // Blobs that are not there.
  EXPECT_EQ(ide_->new_plc("unknown", idetest::bytes_of("no such blob"))->code, 14u);
  EXPECT_EQ(ide_->new_plc("empty", Bytes{})->code, 14u);

  EXPECT_EQ(files_in(workdir()), installed);
  EXPECT_EQ(read_text(workdir() + "/lasttransferedPLC.md5"), md5_text);
  EXPECT_EQ(files_in(workdir() + "/tmp"), blob_files);
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Stopped"));
  EXPECT_EQ(ide_->get_plc_id()->first, md5_text);

  // The longest name is accepted; the blob it used is closed now, and a retry with it is refused
  // without removing what it installed.
  const std::string longest(252, 'b');
  EXPECT_EQ(ide_->new_plc(longest, *seed)->code, 0u);
  EXPECT_TRUE(fs::exists(workdir() + "/" + longest + ".so"));
  EXPECT_EQ(ide_->new_plc(longest, *seed)->code, 14u);
  EXPECT_TRUE(fs::exists(workdir() + "/" + longest + ".so"));
  EXPECT_EQ(read_text(workdir() + "/lasttransferedPLC.md5"), longest);
  // The closed blob cannot be appended to: the call fails and the blob is dropped.
  ide_->set_timeout(300ms);
  EXPECT_FALSE(ide_->append_blob_chunk(idetest::bytes_of("more"), *seed));
  EXPECT_EQ(count_in_log("Error while calling handler with id 1: File already closed"), 1u);
  ide_ = std::make_unique<IdeClient>(kIdePort);
  EXPECT_EQ(ide_->append_blob_chunk(idetest::bytes_of("more"), *seed)->code, 2u);
}

TEST_F(CyclehostIdeTest, OpenBlobsHoldNoDescriptors) {
  const auto descriptors = [&] {
    return files_in("/proc/" + std::to_string(server_->pid()) + "/fd").size();
  };
  const std::size_t before = descriptors();
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(ide_->seed_blob(idetest::bytes_of("seed " + std::to_string(i)))) << i;
  EXPECT_LE(descriptors(), before + 2);
  EXPECT_EQ(files_in(workdir() + "/tmp").size(), 300u);
  EXPECT_EQ(ide_->purge_blobs(), 0u);
  EXPECT_TRUE(fs::is_empty(workdir() + "/tmp"));
}

TEST_F(CyclehostIdeTest, TraceWithAForcedVariable) {
  ASSERT_EQ(transfer("sample_plc"), 0u);
  // Not started: the list is taken, but no thread runs and no sample comes.
  const auto idle = ide_->set_trace_variables_list({{1, {}}});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->code, 0u);
  ASSERT_EQ(ide_->start_plc(), 0u);

  // The counter forced to 0x1234, the input as it is.
  const auto listed = ide_->set_trace_variables_list({{0, {0x34, 0x12}}, {1, {}}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->code, 0u);
  ASSERT_GT(listed->token, idle->token);
  const auto token = static_cast<std::uint32_t>(listed->token);
  std::vector<idetest::TraceSampleReply> samples;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto poll = ide_->get_trace_variables(token);
        if (!poll || poll->code != 0 || poll->status != 2) return false;
        samples.insert(samples.end(), poll->samples.begin(), poll->samples.end());
        return samples.size() >= 3;
      },
      5s, 20ms));
  for (const auto& sample : samples) EXPECT_EQ(sample.data, (Bytes{0x34, 0x12, 0x01}));
  EXPECT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) == "Uint16(4660)"; }, 5s));

  // An older token: Empty, no samples, code 22.
  const auto stale = ide_->get_trace_variables(token - 1);
  ASSERT_TRUE(stale);
  EXPECT_EQ(std::tuple(stale->status, stale->samples.size(), stale->code),
            std::tuple(0, std::size_t{0}, 22u));
  // A refused second variable: token -3 and code 22; an empty list: -5 and code 0.
  const auto refused = ide_->set_trace_variables_list({{0, {}}, {7, {}}, {1, {}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::pair(refused->token, refused->code), std::pair(-3, 22u));
  EXPECT_EQ(count_in_log("Failed to register debug variable"), 1u);
  const auto empty = ide_->set_trace_variables_list({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::pair(empty->token, empty->code), std::pair(-5, 0u));
  // The force ended with the list: the counter runs again.
  EXPECT_TRUE(wait_until(
      [&] { return odtest::value_text(*client_, "Modules/2/AO Value", 1) != "Uint16(4660)"; }, 5s));
  EXPECT_EQ(run({"STOP_USERAPP"}), Reply::status("OK"));
}

// plc_ide's trace fails when no poll brings a sample, and says why on standard error: here the
// program is installed but not started.
TEST_F(CyclehostIdeTest, IdeToolSaysWhyNoTraceSampleCame) {
  ASSERT_EQ(transfer("sample_plc"), 0u);
  ide_.reset();  // the port serves one client at a time
  // Standard error alone reaches the pipe.
  interop::Child tool({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", PLC_IDE_PATH,
                       "--port", std::to_string(kIdePort), "trace", "--polls", "2", "1"});
  EXPECT_EQ(tool.finish(),
            (std::pair<std::string, int>(
                "plc_ide: no trace sample in 2 polls: the program is Stopped, not Started\n", 1)));
}

TEST_F(CyclehostIdeTest, ConnectionSurvivesBadFramesAndEndsWithThePeer) {
  // Noise, then a good call: answered after one logged resynchronisation.
  ASSERT_TRUE(ide_->send_bytes(Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_TRUE(ide_->get_plc_status());
  EXPECT_EQ(count_in_log("PLC Runtime finished running with error: CRC mismatch"), 1u);
  // A body that fails its CRC is dropped; the connection stays.
  Bytes spoilt = idetest::frame(idetest::request(4, 99, {}));
  spoilt.back() ^= 0xFF;
  ASSERT_TRUE(ide_->send_bytes(spoilt));
  EXPECT_TRUE(ide_->get_plc_status());
  EXPECT_EQ(count_in_log("PLC Runtime finished running with error: CRC mismatch"), 2u);
  // Version, type, service and method refusals keep the connection without a reply.
  for (const Bytes& body : {idetest::request(4, 1, {}, 0, 1, 2), idetest::request(4, 1, {}, 3),
                            idetest::request(4, 1, {}, 0, 2), idetest::request(16, 1, {}),
                            idetest::request(1, 1, Bytes{0xFF, 0xFF, 0xFF, 0xFF})})
    ASSERT_TRUE(ide_->send_bytes(idetest::frame(body)));
  EXPECT_TRUE(ide_->silent_for(200ms));
  EXPECT_TRUE(ide_->get_plc_status());
  EXPECT_EQ(count_in_log("There is no handler function with id 16"), 1u);

  // One client at a time: a second connection waits until the first ends.
  IdeClient second(kIdePort);
  ASSERT_TRUE(second.send_bytes(idetest::frame(idetest::request(4, 5, {}))));
  EXPECT_TRUE(second.silent_for(300ms));
  // The first peer vanishes in the middle of a header.
  ASSERT_TRUE(ide_->send_bytes(Bytes{0x01, 0x02, 0x03}));
  ide_.reset();
  const auto reply = second.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(idetest::hex(*reply).substr(0, 16), "0204010105000000");
  // An empty frame ends the connection.
  ASSERT_TRUE(second.send_bytes(idetest::frame({})));
  EXPECT_TRUE(second.closed_by_server());
  // A peer that resets the connection ends it with the system's error; the next one is served.
  {
    IdeClient reset(kIdePort);
    ASSERT_TRUE(reset.get_plc_status());
    const linger abort{1, 0};
    ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ASSERT_TRUE(reset.send_bytes(Bytes{0x01}));
  }
  IdeClient third(kIdePort);
  EXPECT_TRUE(third.get_plc_status());
  EXPECT_EQ(count_in_log("PLC Runtime finished running with error: Connection reset by peer"), 1u);
  EXPECT_TRUE(server_->alive());
}

TEST_F(CyclehostIdeTest, LoadRemovesStaleFilesAndBoundsTheMd5File) {
  // A blob file of an upload that a crash interrupted goes at the next load.
  fs::create_directories(workdir() + "/tmp");
  std::ofstream(workdir() + "/tmp/blobAbCdEfGhIj") << "half a program";
  std::ofstream(workdir() + "/tmp/keep.txt") << "not a blob";
  std::ofstream(workdir() + "/lasttransferedPLC.md5.tmp") << "half a name";
  ide_.reset();
  server_->restart();
  client_->reconnect();
  EXPECT_EQ(files_in(workdir() + "/tmp"), (std::vector<std::string>{"keep.txt"}));
  EXPECT_FALSE(fs::exists(workdir() + "/lasttransferedPLC.md5.tmp"));

  // An md5 file far larger than a name, or no regular file, is refused without reading it.
  {
    std::ofstream big(workdir() + "/lasttransferedPLC.md5");
    big << std::string(1 << 20, 'a');
  }
  EXPECT_EQ(run({"START_USERAPP"}), Reply::error("Could not start userapp"));
  fs::remove(workdir() + "/lasttransferedPLC.md5");
  ASSERT_EQ(::mkfifo((workdir() + "/lasttransferedPLC.md5").c_str(), 0600), 0);
  EXPECT_EQ(run({"START_USERAPP"}), Reply::error("Could not start userapp"));
  IdeClient ide(kIdePort);
  EXPECT_EQ(ide.match_md5("a"), false);
  EXPECT_EQ(run({"STATUS_USERAPP"}), Reply::status("Empty"));
}

}  // namespace
