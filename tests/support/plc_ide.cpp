// plc_ide: drives the PLC host's IDE port from the command line, as the PLC IDE would.
//
//   plc_ide [--port N] transfer FILE      send FILE as the new program (chunks of 60 KiB)
//   plc_ide [--port N] start | stop | status | repair | purge | id
//   plc_ide [--port N] log LEVEL ID       one message of the program's log
//   plc_ide [--port N] trace [--polls N] INDEX[=FORCEHEX]...
//                                         trace debug variables (forced when FORCEHEX is given),
//                                         polling every 500 ms, one line per sample; fails
//                                         when no poll brings one
//
// The IDE port has no authentication: use it on a trusted network only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/ide_client.hpp"

namespace {

using namespace idetest;

// Indexed by the status value the host reports, so 0 is Empty and 2 is Started, which the trace
// verdict below tests for directly.
constexpr const char* kStatusNames[] = {"Empty",  "Stopped",      "Started",
                                        "Broken", "Disconnected", "Paused"};

// Any value outside 0 to 5, negative ones included, prints as "unknown" rather than indexing past
// the table.
const char* status_name(std::int32_t status) {
  return status >= 0 && status < 6 ? kStatusNames[status] : "unknown";
}

constexpr const char* kUsage =
    "usage: plc_ide [--port N] transfer FILE | start | stop | status | repair | purge | id |\n"
    "               log LEVEL ID | trace [--polls N] INDEX[=FORCEHEX]...\n"
    "  Drives the PLC host's IDE port (default 61194 on 127.0.0.1) as the PLC IDE would.\n";

// Exit status 2 marks a malformed command line, apart from 1, which means the host refused or did
// not answer.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Used whenever a client call comes back empty, meaning the host gave no reply.
int no_reply() {
  std::fputs("plc_ide: no reply from the PLC host\n", stderr);
  return 1;
}

// args is never empty here, since main returns usage first. A known command with the wrong number
// of arguments falls through to usage. For transfer, start, repair, purge and stop, exit 0
// requires the host's code 0.
int run(IdeClient& client, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "transfer" && args.size() == 2) {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "plc_ide: cannot read %s\n", args[1].c_str());
      return 1;
    }
    // Reads the whole file as raw bytes. The extra parentheses keep the declaration from parsing
    // as a function.
    const Bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto code = client.transfer(program);
    if (!code) return no_reply();
    // The digest of the bytes actually sent is printed with the outcome, so the installed program
    // can be identified from the output.
    std::printf("%s %s code %u\n", hex(md5(program)).c_str(), *code == 0 ? "installed" : "refused",
                *code);
    return *code == 0 ? 0 : 1;
  }
  if (command == "start" || command == "repair" || command == "purge") {
    // These three commands share one reply shape, an optional code, so one branch serves them all.
    const auto code = command == "start"    ? client.start_plc()
                      : command == "repair" ? client.repair_plc()
                                            : client.purge_blobs();
    if (!code) return no_reply();
    std::printf("code %u\n", *code);
    return *code == 0 ? 0 : 1;
  }
  if (command == "stop") {
    const auto reply = client.stop_plc();
    if (!reply) return no_reply();
    // The flag only chooses the word printed; the exit status depends on the code alone.
    std::printf("%s code %u\n", reply->flag ? "stopped" : "not stopped", reply->code);
    return reply->code == 0 ? 0 : 1;
  }
  if (command == "status") {
    const auto reply = client.get_plc_status();
    if (!reply) return no_reply();
    std::printf("%s logs %u %u %u %u\n", status_name(reply->status), reply->counts[0],
                reply->counts[1], reply->counts[2], reply->counts[3]);
    return 0;
  }
  if (command == "id") {
    const auto ids = client.get_plc_id();
    if (!ids) return no_reply();
    // Only the first of the two identifiers is printed.
    std::printf("%s\n", ids->first.c_str());
    return 0;
  }
  if (command == "log" && args.size() == 3) {
    // atoi and atol turn non-numeric text into 0, and LEVEL is cut to 8 bits, so 256 is sent as 0.
    const auto reply =
        client.get_log_message(static_cast<std::uint8_t>(std::atoi(args[1].c_str())),
                               static_cast<std::uint32_t>(std::atol(args[2].c_str())));
    if (!reply) return no_reply();
    std::printf("%u.%09u tick %u: %s (code %u)\n", reply->seconds, reply->nanoseconds, reply->tick,
                reply->text.c_str(), reply->code);
    return 0;
  }
  if (command == "trace" && args.size() >= 2) {
    std::size_t next = 1;
    int polls = 10;
    // "--polls N" is taken as an option only directly after "trace" and only when at least one
    // INDEX follows it, so "trace --polls 5 3" polls 5 times for index 3.
    if (args[next] == "--polls" && args.size() >= 4) {
      polls = std::atoi(args[next + 1].c_str());
      if (polls < 1) return usage();
      next += 2;
    }
    std::vector<TraceOrder> orders;
    for (; next < args.size(); ++next) {
      const std::string& order = args[next];
      const auto equals = order.find('=');
      TraceOrder entry;
      // The index is the text before '=', or the whole argument when there is none. For "7=0a0b"
      // the index is 7, and force gets what unhex decodes from "0a0b"; text it cannot decode ends
      // in usage.
      entry.index = static_cast<std::uint32_t>(std::atol(order.substr(0, equals).c_str()));
      if (equals != std::string::npos) {
        const auto force = unhex(order.substr(equals + 1));
        if (!force) return usage();
        entry.force = *force;
      }
      orders.push_back(std::move(entry));
    }
    const auto listed = client.set_trace_variables_list(orders);
    if (!listed) return no_reply();
    // The token becomes the unsigned poll handle below, so a negative token must be rejected here
    // together with a nonzero code.
    if (listed->code != 0 || listed->token < 0) {
      std::printf("trace refused: token %d code %u\n", listed->token, listed->code);
      return 1;
    }
    bool sampled = false;
    std::int32_t status = 0;
    // Every poll prints its samples before its code is checked. A nonzero code ends the trace as a
    // failure even after earlier samples.
    for (int i = 0; i < polls; ++i) {
      const auto poll = client.get_trace_variables(static_cast<std::uint32_t>(listed->token));
      if (!poll) return no_reply();
      for (const auto& sample : poll->samples)
        std::printf("tick %u %s\n", sample.tick, hex(sample.data).c_str());
      if (poll->code != 0) {
        std::printf("trace ended: %s code %u\n", status_name(poll->status), poll->code);
        return 1;
      }
      // The verdict after the loop needs to know whether any poll brought a sample, and the status
      // from the last poll.
      sampled = sampled || !poll->samples.empty();
      status = poll->status;
      // Flushing before the 500 ms pause lets a reader on a pipe see each poll's lines as they
      // arrive.
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // One sample in any poll is enough for success; otherwise the last status reported picks the
    // explanation.
    if (sampled) return 0;
    // Samples come only while the program runs (Started).
    if (status == 2)
      std::fprintf(stderr, "plc_ide: no trace sample in %d polls, though the program is Started\n",
                   polls);
    else
      std::fprintf(stderr, "plc_ide: no trace sample in %d polls: the program is %s, not Started\n",
                   polls, status_name(status));
    return 1;
  }
  return usage();
}

}  // namespace

// Help is recognised only as the first argument and goes to stdout with status 0. "--port N" must
// come before the command.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A non-numeric port becomes 0 through atoi.
  int port = 61194;
  if (args.size() >= 2 && args[0] == "--port") {
    port = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  // Any std::exception thrown while the client is built or the command runs is printed and gives
  // exit status 1.
  try {
    IdeClient client(port);
    return run(client, args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "plc_ide: %s\n", error.what());
    return 1;
  }
}
