// The IDE side of the PLC host's eRPC service, for tests, benchmarks and the plc_ide tool: frames
// with their CRCs, the basic encodings, and one call per method of the PLC service. It is written
// independently of the host's own codec, so that each checks the other; it shares only the CRC,
// which the unit tests check against Boost.CRC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace idetest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);
// Hex text of `bytes`, lower case, no separators.
std::string hex(std::span<const std::uint8_t> bytes);
// The bytes of a hex text (blanks ignored); none when it is not hex.
std::optional<Bytes> unhex(std::string_view text);
// The MD5 digest of `bytes` (16 bytes).
Bytes md5(std::span<const std::uint8_t> bytes);

// The frame CRC: CRC-16, polynomial 0x1021, initial 0xEF4A, not reflected (the host's table
// implementation).
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
// The 6 header bytes of a frame carrying `body`.
void frame_header(std::span<const std::uint8_t> body, std::uint8_t out[6]);
// A whole frame (header and body) for `body`.
Bytes frame(std::span<const std::uint8_t> body);

// Appends the basic encodings.
class Writer {
 public:
  Writer& u8(std::uint8_t value);
  Writer& u32(std::uint32_t value);
  Writer& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
  Writer& binary(std::span<const std::uint8_t> value);
  Writer& string(std::string_view value) { return binary(bytes_of(value)); }
  const Bytes& bytes() const { return bytes_; }
  // Empties the writer, keeping its memory.
  void clear() { bytes_.clear(); }

 private:
  Bytes bytes_;
};

// Reads the basic encodings; a read past the end sets failed() and gives zeros.
class Reader {
 public:
  explicit Reader(Bytes bytes, std::size_t position = 0)
      : bytes_(std::move(bytes)), position_(position) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  Bytes binary();
  std::string string() { return text_of(binary()); }
  bool failed() const { return failed_; }
  bool at_end() const { return position_ == bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t position_;
  bool failed_ = false;
};

// A request body: header word (version 1, `service`, `method`, `type`), sequence, arguments.
Bytes request(std::uint8_t method, std::uint32_t sequence, std::span<const std::uint8_t> arguments,
              std::uint8_t type = 0, std::uint8_t service = 1, std::uint8_t version = 1);

struct BlobReply {
  Bytes id;
  std::uint32_t code = 0;
};
struct LogReply {
  std::string text;
  std::uint32_t tick = 0, seconds = 0, nanoseconds = 0, code = 0;
};
struct StatusReply {
  std::int32_t status = 0;
  std::uint32_t counts[4] = {};
  std::uint32_t code = 0;
};
struct TraceSampleReply {
  std::uint32_t tick = 0;
  Bytes data;
};
struct TraceReply {
  std::int32_t status = 0;
  std::vector<TraceSampleReply> samples;
  std::uint32_t code = 0;
};
struct TraceOrder {
  std::uint32_t index = 0;
  Bytes force;
};
struct FlagReply {
  bool flag = false;
  std::uint32_t code = 0;
};
struct TokenReply {
  std::int32_t token = 0;
  std::uint32_t code = 0;
};

class IdeClient {
 public:
  // Connects to 127.0.0.1:`port`, retrying for up to `wait`; throws std::runtime_error on failure.
  explicit IdeClient(int port, std::chrono::milliseconds wait = 5s);
  // Takes a connected socket.
  struct Adopt {
    int fd;
  };
  explicit IdeClient(Adopt socket) : fd_(socket.fd) { set_timeout(timeout_); }
  IdeClient(const IdeClient&) = delete;
  IdeClient& operator=(const IdeClient&) = delete;
  ~IdeClient();

  int fd() const { return fd_; }
  // How long a reply is waited for.
  void set_timeout(std::chrono::milliseconds timeout);

  bool send_bytes(std::span<const std::uint8_t> bytes);
  // The body of the next frame, checked; none on a timeout, a close or a bad frame.
  std::optional<Bytes> read_frame();
  // True when the server closes the connection within the timeout (nothing else arriving).
  bool closed_by_server();
  // True when nothing arrives within `quiet` and the connection stays open.
  bool silent_for(std::chrono::milliseconds quiet);

  // One invocation: the reply's results behind its header, none when no (valid) reply came. The
  // reply header must echo the method and the sequence.
  std::optional<Reader> call(std::uint8_t method, const Writer& arguments);

  std::optional<BlobReply> append_blob_chunk(std::span<const std::uint8_t> data,
                                             std::span<const std::uint8_t> id);
  std::optional<LogReply> get_log_message(std::uint8_t level, std::uint32_t message_id);
  std::optional<std::pair<std::string, std::string>> get_plc_id();
  std::optional<StatusReply> get_plc_status();
  std::optional<TraceReply> get_trace_variables(std::uint32_t token);
  std::optional<bool> match_md5(std::string_view md5);
  std::optional<FlagReply> new_plc(std::string_view md5, std::span<const std::uint8_t> id);
  std::optional<std::uint32_t> purge_blobs();
  std::optional<std::uint32_t> repair_plc();
  std::optional<std::uint32_t> reset_log_count();
  std::optional<Bytes> seed_blob(std::span<const std::uint8_t> seed);
  std::optional<TokenReply> set_trace_variables_list(const std::vector<TraceOrder>& orders);
  std::optional<std::uint32_t> start_plc();
  std::optional<FlagReply> stop_plc();
  std::optional<std::uint32_t> control_plc(std::uint8_t command);

  // Sends `program` as the IDE does: an empty seed, chunks of `chunk` bytes, then new_plc under
  // the hex MD5 digest of the program. The code of new_plc, or none when a call got no reply or
  // a blob id differed from the digest of the bytes sent so far.
  std::optional<std::uint32_t> transfer(std::span<const std::uint8_t> program,
                                        std::size_t chunk = 60 * 1024);

 private:
  bool wait_readable(std::chrono::milliseconds timeout);
  bool read_exact(std::uint8_t* out, std::size_t size);

  // The arguments of the next call and the frame sent: kept between calls, so that sending a
  // program in chunks does not allocate (and fault in) fresh memory for every chunk.
  Writer& arguments();

  int fd_ = -1;
  Writer arguments_;
  Bytes out_;
  std::uint32_t sequence_ = 0;
  std::chrono::milliseconds timeout_ = 5s;
};

}  // namespace idetest
