// The control socket: a text line in, reply lines out, the last one "ok" or "error <text>".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <sstream>

#include "frame.hpp"
#include "sim.hpp"

namespace m4sim {

namespace {

// Ceiling on bytes waiting in output_ for the device, 64 MiB; send refuses any request that would
// pass it.
constexpr std::size_t kMaxQueued = 64 * 1024 * 1024;

// Only a whole unsigned decimal passes: from_chars fails on empty text, a sign or a value over 64
// bits, and "12x" fails because parsing stops short of the end.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes every pending client until accept4 fails, giving each a fresh id from next_id_ as its key
// in connections_.
void Simulator::accept_control() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ControlConnection conn;
    conn.fd = fd;
    connections_.emplace(next_id_++, std::move(conn));
  }
}

void Simulator::write_control(ControlConnection& conn) {
  platform::write_replies(conn);
}

void Simulator::read_control(ControlConnection& conn) {
  platform::read_lines(conn, kMaxControlLine,
                       [this](std::string_view line) { return execute(line); });
}

// Dispatches on the first word; each reply is complete text whose last line is "ok" or "error
// ...".
std::string Simulator::execute(std::string_view line) {
  const auto words = platform::split_words(line);
  if (words.empty()) return "error empty command\n";
  const std::string_view command = words[0];
  const auto arguments = words.size() - 1;
  const auto wrong_arguments = [&] {
    return "error wrong number of arguments for " + std::string(command) + "\n";
  };

  if (command == "state") {
    if (arguments != 0) return wrong_arguments();
    std::ostringstream out;
    out << "firmware=" << (running_ ? "running" : "offline")
        << " device=" << (slave_name_.empty() ? "-" : slave_name_)
        << " linked=" << (linked_ ? 1 : 0) << " stalled=" << (stalled_ ? 1 : 0)
        << " pause_on=" << (pause_on_ ? hex32(*pause_on_) : std::string("-"))
        << " frames=" << received_.size() - bad_ << " bad=" << bad_ << " read=" << bytes_read_
        << " unread=" << unread_bytes() << " written=" << bytes_written_
        << " pending=" << output_.size() - output_at_ << " starts=" << starts_ << "\nok\n";
    return out.str();
  }
  if (command == "frames") {
    if (arguments > 1) return wrong_arguments();
    std::uint64_t from = 0;
    if (arguments == 1) {
      const auto parsed = parse_count(words[1]);
      if (!parsed) return "error not a number: " + std::string(words[1]) + "\n";
      from = *parsed;
    }
    std::string out;
    // A FROM at or past the end lists nothing; entry numbers are indexes into received_, so they
    // restart at 0 after clear.
    for (std::size_t i = from; i < received_.size(); ++i) {
      out += std::to_string(i);
      out += received_[i].bad ? " bad " : " ";
      out += to_hex(received_[i].bytes);
      out += '\n';
    }
    return out + "ok\n";
  }
  if (command == "clear") {
    if (arguments != 0) return wrong_arguments();
    received_.clear();
    // bad_ counts entries of received_, so it is reset along with them; otherwise the subtraction
    // in state would wrap.
    bad_ = 0;
    return "ok\n";
  }
  if (command == "events") {
    if (arguments != 0) return wrong_arguments();
    std::string out;
    for (const auto& entry : events_) out += entry + "\n";
    return out + "ok\n";
  }
  if (command == "send") {
    if (arguments < 1 || arguments > 2) return wrong_arguments();
    const auto bytes = from_hex(words[1]);
    if (!bytes) return "error not an even number of hex digits: " + std::string(words[1]) + "\n";
    std::uint64_t times = 1;
    if (arguments == 2) {
      const auto parsed = parse_count(words[2]);
      if (!parsed) return "error not a number: " + std::string(words[2]) + "\n";
      times = *parsed;
    }
    // Checked after the arguments, so a syntax error is reported even with no device.
    if (master_fd_ < 0) return "error no device\n";
    const std::uint64_t queued = output_.size() - output_at_;
    // Compares times with the room left divided by the byte count instead of multiplying, so a
    // huge TIMES cannot overflow: with nothing queued and 4 bytes, at most 16777216 copies fit.
    // The min keeps the room at zero when the queue is already over the cap; an empty HEX skips
    // the test and queues nothing.
    if (!bytes->empty() &&
        times > (kMaxQueued - std::min<std::uint64_t>(queued, kMaxQueued)) / bytes->size()) {
      return "error more than " + std::to_string(kMaxQueued) + " bytes queued\n";
    }
    for (std::uint64_t i = 0; i < times; ++i) output_ += *bytes;
    write_device();
    return "ok\n";
  }
  if (command == "stall" || command == "resume") {
    if (arguments != 0) return wrong_arguments();
    stalled_ = command == "stall";
    if (!stalled_) split_frames();  // what was read before the pause
    return "ok\n";
  }
  if (command == "pause-on") {
    if (arguments != 1) return wrong_arguments();
    if (words[1] == "off") {
      pause_on_.reset();
      return "ok\n";
    }
    const auto value = parse_hex32(words[1]);
    if (!value) return "error not a 32-bit hex value: " + std::string(words[1]) + "\n";
    // Only records the value; this command does not stall by itself.
    pause_on_ = *value;
    return "ok\n";
  }
  if (command == "hangup") {
    if (arguments != 0) return wrong_arguments();
    if (master_fd_ < 0) return "error no device\n";
    // Closing the pty first gives the link end of file; then the device link is removed and the
    // event is logged.
    close_pty();
    unlink_device();
    event("hangup");
    return "ok\n";
  }
  if (command == "device") {
    if (arguments != 1 || (words[1] != "on" && words[1] != "off")) {
      return "error device takes on or off\n";
    }
    // Only the flag changes; a device already linked stays as it is.
    device_on_ = words[1] == "on";
    return "ok\n";
  }
  return "error unknown command " + std::string(command) + "\n";
}

}  // namespace m4sim
