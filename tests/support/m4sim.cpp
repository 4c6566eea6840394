/*
 * Drives the m4sim test process through files and its text control socket. lay_out_platform_tree
 * prepares the remoteproc files, firmware and dev directory under a root, and encode_m4_frame and
 * the hex helpers build and read the bytes. The M4Sim constructor fills in the control path and
 * starts the process. Every later call sends one control line through control_request, and
 * checked() strips the trailing "ok" or throws. frames() and events() parse the returned record
 * lines, while wait_frames and wait_state poll every 2 ms until their condition holds or the
 * deadline passes.
 */
#include "support/m4sim.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef M4SIM_PATH
#error "M4SIM_PATH must name the m4sim program"
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stream check comes after the write, so a failed open and a failed write both throw; an empty
// text still creates or truncates the file.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

PlatformPaths lay_out_platform_tree(const std::string& root, PlatformTreeOptions options) {
  namespace fs = std::filesystem;
  const PlatformPaths paths{root};
  fs::create_directories(paths.remoteproc_dir());
  fs::create_directories(fs::path(paths.search_path_file()).parent_path());
  fs::create_directories(fs::path(paths.firmware_file()).parent_path());
  fs::create_directories(fs::path(paths.device()).parent_path());
  write_text(paths.state_file(), options.state);
  write_text(paths.firmware_name_file(), "");
  write_text(paths.search_path_file(), "");
  std::error_code ec;
  // Errors are ignored, so a first layout with no device and a relayout of an existing root both
  // end with no device file.
  fs::remove(paths.device(), ec);
  if (options.firmware) {
    write_text(paths.firmware_file(), "firmware image\n");
  } else {
    fs::remove(paths.firmware_file(), ec);
  }
  return paths;
}

std::string m4sim_path() {
  return M4SIM_PATH;
}

// Example: index 0x2001, subindex 4 and value "\x05" give 01 00 00 00 01 20 04 05, with the length
// and the index written low byte first.
std::string encode_m4_frame(std::uint16_t index, std::uint8_t subindex, std::string_view value) {
  std::string out(7, '\0');
  const auto length = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
  out[4] = static_cast<char>(index & 0xff);
  out[5] = static_cast<char>(index >> 8);
  out[6] = static_cast<char>(subindex);
  out.append(value);
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Any character outside 0-9, a-f and A-F throws, blanks included, and the message carries the
  // whole input.
  const auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: " + std::string(hex));
  };
  // An odd length is rejected before any decoding.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex: " + std::string(hex));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

M4Sim::M4Sim(Options options) : options_(std::move(options)) {
  if (options_.root.empty()) throw std::invalid_argument("M4Sim: empty root");
  if (options_.control.empty()) options_.control = options_.root + "/m4sim.sock";
  std::filesystem::create_directories(options_.root);
  // The simulator gets the root and the control socket on its command line, so command() talks to
  // the same path that options_ keeps.
  start({options_.executable, "--root", options_.root, "--control", options_.control}, "m4sim",
        options_.start_timeout);
}

std::vector<std::string> M4Sim::command(std::string_view line) const {
  // Each control line waits at most 5000 ms, whatever start_timeout says.
  return control_request(options_.control, line, 5000ms);
}

std::vector<std::string> M4Sim::checked(std::string_view line) const {
  auto reply = command(line);
  // An empty reply fails with "no reply"; otherwise the last line, for example "error ...", goes
  // into the message.
  if (reply.empty() || reply.back() != "ok") {
    throw std::runtime_error("m4sim " + std::string(line) + ": " +
                             (reply.empty() ? std::string("no reply") : reply.back()));
  }
  reply.pop_back();
  return reply;
}

std::map<std::string, std::string> M4Sim::state() const {
  const auto lines = checked("state");
  // Only the first reply line is parsed; an empty reply gives key_values of an empty view.
  return key_values(lines.empty() ? std::string_view() : lines.front());
}

std::vector<M4Entry> M4Sim::frames(std::size_t from) const {
  std::vector<M4Entry> out;
  for (const auto& line : checked("frames " + std::to_string(from))) {
    std::istringstream words(line);
    std::string number;
    std::string hex;
    // A record line is "number hex" or "number bad hex"; the number is dropped, and malformed hex
    // throws from from_hex.
    words >> number >> hex;
    M4Entry entry;
    if (hex == "bad") {
      entry.bad = true;
      words >> hex;
    }
    entry.bytes = from_hex(hex);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<M4Entry> M4Sim::wait_frames(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The first fetch starts at 0; later polls ask only for entries past those already held. The
  // result can hold more than `count`.
  std::vector<M4Entry> all = frames();
  while (all.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    auto more = frames(all.size());
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return all;
}

bool M4Sim::wait_state(std::string_view key, std::string_view value,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto now = state();
    const auto it = now.find(std::string(key));
    // Values are compared as exact text. State is read once before the deadline is checked, so
    // even a zero timeout makes one attempt.
    if (it != now.end() && it->second == value) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<std::string> M4Sim::events() const {
  std::vector<std::string> out;
  for (const auto& line : checked("events")) {
    const auto space = line.find(' ');
    // The leading "N " is dropped; a line without a space is kept whole.
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

void M4Sim::send(std::string_view bytes, std::uint64_t times) const {
  // An empty payload or zero repeats returns without any control round trip.
  if (bytes.empty() || times == 0) return;
  checked("send " + to_hex(bytes) + " " + std::to_string(times));
}

void M4Sim::pause_on(std::uint32_t value) const {
  std::ostringstream line;
  // The value is written in hex without a prefix, so 255 becomes "pause-on ff".
  line << "pause-on " << std::hex << value;
  checked(line.str());
}

}  // namespace testsupport
