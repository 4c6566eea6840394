// The PLC service in process: a connection served over a socket pair, with the PLC object on a
// work directory and a key registry of the program's objects. Golden request and reply bodies of
// the fifteen methods, trace replies cut to the frame, and a trace that cannot start.
#define REDISMODULE_MAIN  // the module API's function pointers, all null: no server here
#include "redismodule.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "captured_log.hpp"
#include "cyclehost/db_access.hpp"
#include "cyclehost/ide_service.hpp"
#include "odstore/object.hpp"
#include "odstore/registry.hpp"
#include "support/ide_client.hpp"
#include "support/thread_names.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using idetest::Bytes;
using idetest::IdeClient;
using testsupport::wait_until;

void put_object(odstore::KeyRegistry& registry, const std::string& key,
                const std::vector<std::pair<std::uint8_t, odstore::SubindexValue>>& slots) {
  odstore::DictionaryObject object(key, odstore::ObjectKind::record(), "name", "",
                                   std::make_shared<odstore::SharedServerContext>());
  for (const auto& [s, value] : slots) {
    odstore::SubindexDef def;
    def.subindex = s;
    def.data_type = odstore::data_type_of(value);
    def.access = odstore::Access::ReadWrite;
    def.retention = odstore::kVolatile;
    def.value = value;
    def.default_value = value;
    ASSERT_TRUE(object.add_subindex(s, odstore::Subindex::from_def(def)));
  }
  auto handle = std::make_shared<odstore::ObjectHandle>();
  handle->object.emplace(std::move(object));
  registry.insert(key, std::move(handle));
}

// The registry the database functions work on: set once, never destroyed.
void ensure_registry() {
  static const bool done = [] {
    auto registry = std::make_shared<odstore::KeyRegistry>();
    cyclehost::set_registry(registry);
    put_object(*registry, "User Application/Description",
               {{1, std::string()}, {2, std::uint32_t{0}}, {3, std::uint32_t{0}}});
    put_object(*registry, "User Application/Status",
               {{1, std::uint8_t{0}}, {2, 0.0}, {3, 0.0}, {4, 0.0}});
    put_object(*registry, "Modules/1/DI Read Bit", {{1, true}});
    put_object(*registry, "Modules/2/AO Value", {{1, std::uint16_t{0}}, {2, std::uint16_t{0}}});
    return true;
  }();
  (void)done;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_registry();
    char dir[] = "/tmp/cyclehost_service_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    workdir_ = dir;
    service_ = std::make_unique<cyclehost::PlcService>(workdir_);
    table_ = cyclehost::make_ide_service(*service_);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_ = std::thread([this, fd = pair[0]] { erpc::serve_connection(fd, table_); });
    client_ = std::make_unique<IdeClient>(IdeClient::Adopt{pair[1]});
  }
  void TearDown() override {
    // Closing the client ends the connection; the program is stopped before its object goes.
    client_.reset();
    server_.join();
    std::lock_guard guard(service_->mutex);
    if (service_->plc.status() == cyclehost::PlcStatus::Started) {
      bool success = false;
      (void)service_->plc.stop_plc(success);
    }
    (void)service_->plc.unload_plc();
    std::error_code ignored;
    fs::remove_all(workdir_, ignored);
  }

  // Installs the sample variant `variant` as the current program.
  void install(const std::string& variant, const std::string& name = "sample") {
    fs::copy_file(std::string(SAMPLE_PLC_DIR) + "/" + variant + ".so",
                  workdir_ + "/" + name + ".so");
    std::ofstream(workdir_ + "/lasttransferedPLC.md5") << name;
  }

  // Polls the trace until a poll brings samples, noting when the last poll was sent; false when
  // none came within 10 s.
  bool polled_samples(std::uint32_t token, std::chrono::steady_clock::time_point& polled) {
    return wait_until(
        [&] {
          polled = std::chrono::steady_clock::now();
          const auto poll = client_->get_trace_variables(token);
          return poll && !poll->samples.empty();
        },
        10s);
  }

  std::string workdir_;
  std::unique_ptr<cyclehost::PlcService> service_;
  erpc::Service table_;
  std::thread server_;
  std::unique_ptr<IdeClient> client_;
};

// Requests and replies of every method, bodies as hex: a fresh host without a program.
TEST_F(ServiceTest, GoldenBodiesOfEveryMethod) {
  struct Case {
    const char* name;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"get_plc_id", "0003010101000000", "0203010101000000000000000000000000000000"},
      {"get_plc_status", "0004010102000000",
       "0204010102000000000000000000000000000000000000000000000000000000"},
      {"match_md5 abc", "000601010300000003000000616263", "02060101030000000000000000"},
      {"seed_blob abc", "000b01010400000003000000616263",
       "020b01010400000010000000900150983cd24fb0d6963f7d28e17f7200000000"},
      {"append_blob_chunk def",
       "00010101050000000300000064656610000000900150983cd24fb0d6963f7d28e17f72",
       "020101010500000010000000e80b5017098950fc58aad83c8c14978e00000000"},
      {"append_blob_chunk unknown id", "00010101060000000100000078040000006e6f7065",
       "02010101060000000000000002000000"},
      {"set_trace_variables_list while Empty", "000c01010700000000000000",
       "020c010107000000000000000e000000"},
      {"get_trace_variables stale token", "000501010800000003000000",
       "0205010108000000000000000000000016000000"},
      {"get_log_message without program", "00020101090000000000000000",
       "02020101090000000000000000000000000000000000000000000000"},
      {"get_log_message level 9", "000201010a0000000900000000",
       "020201010a0000000000000000000000000000000000000000000000"},
      {"reset_log_count", "000a01010b000000", "020a01010b00000000000000"},
      {"start_plc without program", "000d01010c000000", "020d01010c0000000e000000"},
      {"stop_plc without program", "000e01010d000000", "020e01010d000000000e000000"},
      {"control_plc without program", "000f01010e00000000", "020f01010e0000000e000000"},
      {"repair_plc", "000901010f000000", "020901010f00000000000000"},
      {"new_plc unknown blob",
       "00070101100000000400000030313233040000006e6f70650100000005000000612e7478740100000078",
       "0207010110000000000e000000"},
      {"purge_blobs", "0008010107000000", "020801010700000000000000"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_->send_bytes(idetest::frame(*idetest::unhex(c.request)))) << c.name;
    const auto reply = client_->read_frame();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(idetest::hex(*reply), c.reply) << c.name;
  }
  // The whole frame of purge_blobs, sequence 7, both ways.
  ASSERT_TRUE(client_->send_bytes(*idetest::unhex("98d3080028aa0008010107000000")));
  Bytes frame(18);
  ASSERT_EQ(::recv(client_->fd(), frame.data(), frame.size(), MSG_WAITALL), 18);
  EXPECT_EQ(idetest::hex(frame), "ab8f0c0050ab020801010700000000000000");
  // The blob of abcdef is gone with the purge, so nothing was left in the work directory.
  EXPECT_TRUE(fs::is_empty(workdir_ + "/tmp"));

  // control_plc 5 and a oneway call get nothing back; the connection goes on.
  ASSERT_TRUE(client_->send_bytes(idetest::frame(*idetest::unhex("000f01011100000005"))));
  ASSERT_TRUE(client_->send_bytes(idetest::frame(*idetest::unhex("0108010112000000"))));
  EXPECT_TRUE(client_->silent_for(200ms));
  EXPECT_TRUE(client_->get_plc_status());
}

TEST_F(ServiceTest, TraceRepliesFitTheirFrame) {
  install("sample_plc");
  // Samples of 30,000 bytes: two fit a reply; one of 70,000 bytes never does.
  ::setenv("SAMPLE_PLC_SAMPLE_BYTES", "30000", 1);
  ::setenv("SAMPLE_PLC_PERIOD_US", "2000", 1);
  ASSERT_EQ(client_->start_plc(), 0u);
  ::unsetenv("SAMPLE_PLC_SAMPLE_BYTES");
  ::unsetenv("SAMPLE_PLC_PERIOD_US");
  const auto listed = client_->set_trace_variables_list({{0, {}}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->code, 0u);
  const auto token = static_cast<std::uint32_t>(listed->token);
  std::size_t most = 0;
  std::size_t total = 0;
  std::uint32_t last_tick = 0;
  // Until a poll found more than fit (two in a reply) and ten came in all.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((total < 10 || most < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(30ms);
    const auto poll = client_->get_trace_variables(token);
    ASSERT_TRUE(poll);  // every reply fits its frame
    ASSERT_EQ(poll->code, 0u);
    most = std::max(most, poll->samples.size());
    for (const auto& sample : poll->samples) {
      EXPECT_EQ(sample.data.size(), 30000u);
      EXPECT_GT(sample.tick, last_tick);  // in order, none twice
      last_tick = sample.tick;
    }
    total += poll->samples.size();
  }
  EXPECT_GE(total, 10u);
  EXPECT_EQ(most, 2u);
}

TEST_F(ServiceTest, OversizedSampleIsDroppedAndLogged) {
  install("sample_plc");
  ::setenv("SAMPLE_PLC_SAMPLE_BYTES", "70000", 1);
  ASSERT_EQ(client_->start_plc(), 0u);
  ::unsetenv("SAMPLE_PLC_SAMPLE_BYTES");
  unit::CapturedLog log("cyclehost=error");
  const auto listed = client_->set_trace_variables_list({{1, {}}});
  ASSERT_TRUE(listed && listed->code == 0);
  EXPECT_TRUE(log.wait_for("Dropped a trace sample too large for a reply"));
  const auto poll = client_->get_trace_variables(static_cast<std::uint32_t>(listed->token));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->code, 0u);
  EXPECT_TRUE(poll->samples.empty());
  ASSERT_EQ(client_->stop_plc()->code, 0u);
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.find("Dropped a trace sample too large for a reply") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Without a poll for more than 3 seconds the trace ends and drops what it held, and with it the
// force of its list; the next list, or the next poll with the current token, starts another.
TEST_F(ServiceTest, UnpolledTraceEndsAndTheNextListOrPollStartsAnother) {
  install("sample_plc");
  ASSERT_EQ(client_->start_plc(), 0u);
  const auto trace_running = [] {
    const auto names = testsupport::thread_names(::getpid());
    return std::find(names.begin(), names.end(), "plc-trace") != names.end();
  };
  // The trace ends more than 3 s after the last poll, at most 4 s after it by the poll stamp's
  // whole seconds; the bound leaves 2 s for a late wake on a busy machine, and a trace that does
  // not end on its own runs until the program stops.
  const auto trace_ends_after = [&](std::chrono::steady_clock::time_point polled) {
    const auto bound = polled + 6s;
    ASSERT_TRUE(wait_until([&] { return !trace_running(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               bound - std::chrono::steady_clock::now())))
        << "the trace did not end";
    EXPECT_GT(std::chrono::steady_clock::now() - polled, 3s);
  };

  const auto listed = client_->set_trace_variables_list({{1, {}}});
  ASSERT_TRUE(listed && listed->code == 0);
  const auto token = static_cast<std::uint32_t>(listed->token);
  auto polled = std::chrono::steady_clock::now();
  ASSERT_TRUE(polled_samples(token, polled));
  trace_ends_after(polled);

  // A new list starts the next trace, here with the counter forced to 0x1234; the force ends with
  // its trace.
  const auto forced = client_->set_trace_variables_list({{0, {0x34, 0x12}}, {1, {}}});
  ASSERT_TRUE(forced && forced->code == 0);
  std::vector<idetest::TraceSampleReply> samples;
  ASSERT_TRUE(wait_until(
      [&] {
        polled = std::chrono::steady_clock::now();
        const auto poll = client_->get_trace_variables(static_cast<std::uint32_t>(forced->token));
        if (poll) samples.insert(samples.end(), poll->samples.begin(), poll->samples.end());
        return !samples.empty();
      },
      10s));
  EXPECT_EQ(samples.front().data, (Bytes{0x34, 0x12, 0x01}));
  const auto forced_output = [] {
    const auto value = cyclehost::get_db_value("Modules/2/AO Value", 1, false);
    return value && *value == odstore::SubindexValue(std::uint16_t{0x1234});
  };
  ASSERT_TRUE(wait_until(forced_output, 5s));
  trace_ends_after(polled);
  // The cycle writes the output every 10 ms.
  EXPECT_TRUE(wait_until([&] { return !forced_output(); }, 2s)) << "the counter stayed forced";

  // So does a poll with the current token. The program dropped its variables when the last trace
  // ended, so this trace waits in GetDebugData for samples that do not come, until the stop.
  const auto poll = client_->get_trace_variables(static_cast<std::uint32_t>(forced->token));
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::pair(poll->status, poll->code), std::pair(2, 0u));
  EXPECT_TRUE(wait_until(trace_running, 2s)) << "no trace after the last one ended";
  ASSERT_EQ(client_->stop_plc()->code, 0u);
}

// However a trace ends, it releases what its list forced, as the poll time-out does: a program
// started again after a stop, or resumed after a pause that outlasted the time-out, runs
// unforced with no poll at all. A pause alone holds a polled trace with its list. Both kinds of
// program: one whose GetDebugData waits for a sample, one whose GetDebugData answers at once.
struct TraceEnding {
  const char* variant;
  bool pause;  // else a stop
};

void PrintTo(const TraceEnding& ending, std::ostream* out) {
  *out << ending.variant << (ending.pause ? " paused" : " stopped");
}

class TraceEndTest : public ServiceTest, public ::testing::WithParamInterface<TraceEnding> {};

TEST_P(TraceEndTest, ReleasesTheForceOfItsList) {
  const auto until = [](std::chrono::steady_clock::time_point bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound -
                                                                 std::chrono::steady_clock::now());
  };
  install(GetParam().variant);
  ASSERT_EQ(client_->start_plc(), 0u);
  const auto listed = client_->set_trace_variables_list({{0, {0x34, 0x12}}});
  ASSERT_TRUE(listed && listed->code == 0);
  const auto token = static_cast<std::uint32_t>(listed->token);
  auto polled = std::chrono::steady_clock::now();
  ASSERT_TRUE(polled_samples(token, polled));
  const auto forced_output = [] {
    const auto value = cyclehost::get_db_value("Modules/2/AO Value", 1, false);
    return value && *value == odstore::SubindexValue(std::uint16_t{0x1234});
  };
  ASSERT_TRUE(wait_until(forced_output, 5s));

  if (GetParam().pause) {
    // Polled through a pause, the trace goes on with its list.
    ASSERT_EQ(client_->control_plc(2), 0u);
    const auto paused = client_->get_trace_variables(token);
    ASSERT_TRUE(paused);
    EXPECT_EQ(std::pair(paused->status, paused->code), std::pair(5, 0u));
    ASSERT_EQ(client_->control_plc(3), 0u);
    std::vector<idetest::TraceSampleReply> samples;
    ASSERT_TRUE(wait_until(
        [&] {
          polled = std::chrono::steady_clock::now();
          const auto poll = client_->get_trace_variables(token);
          if (poll) samples.insert(samples.end(), poll->samples.begin(), poll->samples.end());
          return !samples.empty();
        },
        10s));
    EXPECT_EQ(samples.back().data, (Bytes{0x34, 0x12}));
    // Unpolled, the trace ends by the time-out, within 6 s of the last poll as above: during
    // the pause when GetDebugData answers at once, else with the first sample after it.
    ASSERT_EQ(client_->control_plc(2), 0u);
    if (std::string_view(GetParam().variant) == "sample_plc_eager_debug") {
      const auto trace_running = [] {
        const auto names = testsupport::thread_names(::getpid());
        return std::find(names.begin(), names.end(), "plc-trace") != names.end();
      };
      ASSERT_TRUE(wait_until([&] { return !trace_running(); }, until(polled + 6s)))
          << "the trace did not end";
    }
    ASSERT_EQ(client_->control_plc(3), 0u);
  } else {
    const auto stopped = client_->stop_plc();
    ASSERT_TRUE(stopped && stopped->code == 0);
    ASSERT_EQ(client_->start_plc(), 0u);
  }
  // The cycle writes the output every 10 ms; a force that is not released stays for good.
  EXPECT_TRUE(wait_until([&] { return !forced_output(); }, std::max(until(polled + 7s), 3000ms)))
      << "the counter stayed forced";
}

INSTANTIATE_TEST_SUITE_P(Programs, TraceEndTest,
                         ::testing::Values(TraceEnding{"sample_plc", false},
                                           TraceEnding{"sample_plc", true},
                                           TraceEnding{"sample_plc_eager_debug", false},
                                           TraceEnding{"sample_plc_eager_debug", true}),
                         [](const auto& info) {
                           return std::string(info.param.pause ? "Pause" : "Stop") +
                                  (std::string_view(info.param.variant).find("eager") !=
                                           std::string_view::npos
                                       ? "EagerProgram"
                                       : "WaitingProgram");
                         });

// A trace thread that ends by an exception releases the force of its list too. The program
// throws where it would give its first sample.
TEST_F(ServiceTest, TraceThatFailsReleasesTheForceOfItsList) {
  install("sample_plc_debug_throws");
  ASSERT_EQ(client_->start_plc(), 0u);
  unit::CapturedLog log("cyclehost=error");
  const auto listed = client_->set_trace_variables_list({{0, {0x34, 0x12}}});
  ASSERT_TRUE(listed && listed->code == 0);
  const bool failed = log.wait_for("The trace thread failed");
  (void)log.lines();  // the capture ends: failures below show
  ASSERT_TRUE(failed);
  // The cycle writes the output every 10 ms: released, it counts on, past the value seen now
  // (which may be a count from before the force); forced, it holds 0x1234 for good.
  const auto output = [] { return cyclehost::get_db_value("Modules/2/AO Value", 1, false); };
  const auto seen = output();
  ASSERT_TRUE(seen);
  const odstore::SubindexValue forced(std::uint16_t{0x1234});
  EXPECT_TRUE(wait_until(
      [&] {
        const auto value = output();
        return value && *value != *seen && *value != forced;
      },
      3s))
      << "the counter stayed forced";
}

// A program whose GetDebugData answers at once without a sample is asked again when the IDE
// polls, not in a loop of the trace thread's own; its samples still reach the polls, and a stop
// ends the waiting trace thread at once.
TEST_F(ServiceTest, TraceOfAProgramThatDoesNotWaitForSamples) {
  install("sample_plc_eager_debug");
  ASSERT_EQ(client_->start_plc(), 0u);
  void* program = ::dlopen((workdir_ + "/sample.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(program, nullptr);
  const auto* calls = static_cast<std::atomic<unsigned>*>(::dlsym(program, "sample_debug_calls"));
  ASSERT_NE(calls, nullptr);
  const auto listed = client_->set_trace_variables_list({{0, {}}});
  ASSERT_TRUE(listed && listed->code == 0);
  const auto token = static_cast<std::uint32_t>(listed->token);

  std::size_t samples = 0;
  const unsigned before = calls->load();
  for (int poll = 0; poll < 6; ++poll) {
    std::this_thread::sleep_for(100ms);
    const auto answer = client_->get_trace_variables(token);
    ASSERT_TRUE(answer && answer->code == 0);
    samples += answer->samples.size();
  }
  // Over 600 ms a thread asking in a loop of its own would have asked hundreds of times (every
  // millisecond) or millions (without a pause); asking per poll and per sample is a handful.
  const unsigned asked = calls->load() - before;
  EXPECT_LE(asked, 30u);
  EXPECT_GE(samples, 1u);
  EXPECT_THAT(testsupport::thread_names(::getpid()), testing::Contains("plc-trace"));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->stop_plc()->code, 0u);
  // 15 ms at most under a full build on every core; a trace thread left waiting would end only
  // after its 3 s without polls.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_THAT(testsupport::thread_names(::getpid()), testing::Not(testing::Contains("plc-trace")));
  ::dlclose(program);
}

TEST_F(ServiceTest, TraceThatCannotStartAnswers22) {
  install("sample_plc_bare");  // no debug entry points
  ASSERT_EQ(client_->start_plc(), 0u);
  unit::CapturedLog log("cyclehost=error");
  const auto listed = client_->set_trace_variables_list({{0, {}}});
  ASSERT_TRUE(listed);
  // Without suspendDebug the list is not registered: token 0.
  EXPECT_EQ(listed->token, 0);
  EXPECT_EQ(listed->code, 0u);
  const auto poll = client_->get_trace_variables(0);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 0);  // stale: the list call advanced the token to 1
  EXPECT_EQ(poll->code, 22u);
  const auto current = client_->get_trace_variables(1);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 2);  // Started
  EXPECT_TRUE(current->samples.empty());
  EXPECT_EQ(current->code, 22u);
  std::size_t errors = 0;
  for (const auto& line : log.lines())
    errors += line.find("Could not start the trace") != std::string::npos;
  EXPECT_EQ(errors, 2u);  // one for the list, one for the poll
}

}  // namespace

namespace {

// Samples the polls do not take fast enough are dropped oldest first once the buffer holds its
// cap, reported once until the trace's buffer is cleared.
TEST(CyclehostTraceBuffer, DropsTheOldestSamplesAboveItsCap) {
  cyclehost::TraceBuffer buffer;
  constexpr std::size_t kSize = 1000;
  const std::size_t fit = cyclehost::kMaxBufferedTraceBytes / kSize;
  std::vector<bool> reported;
  for (std::uint32_t tick = 0; tick < fit + 10; ++tick)
    reported.push_back(buffer.push({tick, std::vector<std::uint8_t>(kSize, 1)}));
  EXPECT_EQ(buffer.samples.size(), fit);
  EXPECT_EQ(buffer.bytes, fit * kSize);
  EXPECT_EQ(buffer.samples.front().tick, 10u);  // the oldest went
  EXPECT_EQ(std::count(reported.begin(), reported.end(), true), 1);
  EXPECT_TRUE(reported[fit]);

  EXPECT_EQ(buffer.pop().tick, 10u);
  EXPECT_EQ(buffer.bytes, (fit - 1) * kSize);
  buffer.clear();
  EXPECT_EQ(buffer.bytes, 0u);
  for (std::uint32_t tick = 0; tick <= fit; ++tick)
    reported[tick] = buffer.push({tick, std::vector<std::uint8_t>(kSize, 1)});
  EXPECT_TRUE(reported[fit]) << "a new trace reports its overflow again";
}

}  // namespace
