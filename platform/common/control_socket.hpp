// What the platform stand-ins share in their single-threaded poll loops: binding a Unix socket
// (a stale socket file replaced, a served one left alone), the stop signals read from a
// descriptor, and the server side of a line-protocol control socket: a text line in, reply lines
// out, the last one "ok" or "error <text>", as the stand-in's execute() answers it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The text of errno value `err`.
std::string errno_text(int err);

// A non-blocking socket of `type` bound to `path`. A socket file left behind by a process that
// is gone is replaced; one that answers is not. On success `fd` holds the socket, and the caller
// owns it and the socket file from then on; otherwise what went wrong, `what` naming the path in
// the message ("socket path", "control socket path") when it is too long.
std::optional<std::string> bind_unix(const std::string& path, int type, std::string_view what,
                                     int& fd);

// listen(2) on the socket bound to `path`; on failure, what went wrong.
std::optional<std::string> listen_unix(int fd, const std::string& path, int backlog);

// Blocks SIGTERM and SIGINT in the calling thread, for open_stop_signals' descriptor to report
// them, and ignores SIGPIPE. Called before any other thread starts.
void block_stop_signals();

// A descriptor that becomes readable on SIGTERM or SIGINT, which block_stop_signals has blocked
// beforehand; on failure, what went wrong.
std::optional<std::string> open_stop_signals(int& fd);

// Whether the stop signals' descriptor, reported readable, holds a signal (it is read).
bool stop_signal_read(int fd);

// A client of a control socket.
struct LineConnection {
  int fd = -1;
  std::string input;          // bytes up to the next newline
  std::string output;         // reply text not yet sent
  bool input_closed = false;  // the client has finished sending
  bool closed = false;        // the descriptor goes when the loop turn ends
};

// The poll(2) events `conn` waits for. A client that sends and never reads waits until its
// replies are taken (`max_line` bytes of them at the most).
short poll_events(const LineConnection& conn, std::size_t max_line);

// Reads what the client sent: every whole line (without its "\r") is answered by `execute`, a
// last line without its newline too once the client has finished sending; a line longer than
// `max_line` is refused ("error line too long") and ends the client's input. Then sends what it
// can of the replies.
void read_lines(LineConnection& conn, std::size_t max_line,
                const std::function<std::string(std::string_view)>& execute);

// Sends what it can of the replies; once all are sent to a client that has finished sending, the
// connection is closed.
void write_replies(LineConnection& conn);

// The words of a control line, split at spaces and tabs.
std::vector<std::string_view> split_words(std::string_view line);

// Closes and drops the connections marked closed, in a map of id -> connection.
template <class Connections>
void erase_closed(Connections& connections) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->second.closed) {
      ::close(it->second.fd);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform
