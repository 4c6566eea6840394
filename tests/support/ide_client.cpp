/*
 * Implements a test client for the PLC host's IDE port on TCP loopback, with the byte helpers it
 * needs. Each call sends one framed request and reads one framed reply. A frame is a 6-byte header
 * (header CRC, body size, body CRC) followed by a body that starts with a request word and a
 * sequence number. Writer builds arguments as little-endian u32s and length-prefixed binaries.
 * Reader takes replies apart with a failure flag that stays set, and finished accepts a reply only
 * if it was read exactly to its end. transfer chains seed_blob, append_blob_chunk and new_plc,
 * checking each blob id against a running MD5.
 */
#include "ide_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "cyclehost/erpc/crc16.hpp"

namespace idetest {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Spaces and newlines are skipped anywhere, even between the two digits of a byte; any other
// non-hex character, or an odd number of digits, gives nullopt. Example: "0A ff" gives {0x0a,
// 0xff}.
std::optional<Bytes> unhex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\n') continue;
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

Bytes md5(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return Bytes(digest, digest + size);
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  return erpc::crc16(bytes);
}

void frame_header(std::span<const std::uint8_t> body, std::uint8_t out[6]) {
  const auto size = static_cast<std::uint16_t>(body.size());
  const std::uint16_t crc_body = crc16(body);
  const std::uint8_t size_bytes[2] = {static_cast<std::uint8_t>(size),
                                      static_cast<std::uint8_t>(size >> 8)};
  const std::uint8_t crc_bytes[2] = {static_cast<std::uint8_t>(crc_body),
                                     static_cast<std::uint8_t>(crc_body >> 8)};
  // The header CRC is the sum, modulo 2^16, of the CRC of the two size bytes and the CRC of the
  // two body-CRC bytes, each taken separately; read_frame checks the same sum.
  const auto crc_header = static_cast<std::uint16_t>(crc16(size_bytes) + crc16(crc_bytes));
  out[0] = static_cast<std::uint8_t>(crc_header);
  out[1] = static_cast<std::uint8_t>(crc_header >> 8);
  out[2] = size_bytes[0];
  out[3] = size_bytes[1];
  out[4] = crc_bytes[0];
  out[5] = crc_bytes[1];
}

Bytes frame(std::span<const std::uint8_t> body) {
  Bytes out(6);
  frame_header(body, out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Writer& Writer::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

Writer& Writer::binary(std::span<const std::uint8_t> value) {
  // Writes a u32 length prefix and then the bytes, so {0xAB} becomes 01 00 00 00 AB.
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

std::uint8_t Reader::u8() {
  // Reading past the end sets failed_ and returns 0 rather than throwing, and the flag stays set,
  // so callers may check it once at the end.
  if (position_ + 1 > bytes_.size()) {
    failed_ = true;
    return 0;
  }
  return bytes_[position_++];
}

std::uint32_t Reader::u32() {
  if (position_ + 4 > bytes_.size()) {
    failed_ = true;
    // A short read also jumps to the end, so every later read fails too.
    position_ = bytes_.size();
    return 0;
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes_[position_ + i]) << (8 * i);
  position_ += 4;
  return value;
}

Bytes Reader::binary() {
  const std::uint32_t size = u32();
  // The size is compared with what is left instead of being added to position_, so a huge size
  // cannot overflow the sum.
  if (failed_ || size > bytes_.size() - position_) {
    failed_ = true;
    return {};
  }
  Bytes out(bytes_.begin() + static_cast<long>(position_),
            bytes_.begin() + static_cast<long>(position_ + size));
  position_ += size;
  return out;
}

Bytes request(std::uint8_t method, std::uint32_t sequence, std::span<const std::uint8_t> arguments,
              std::uint8_t type, std::uint8_t service, std::uint8_t version) {
  Writer w;
  // Packs version, service, method and type from the top byte down into the first word, with the
  // sequence after it; call builds the same layout with version 1, service 1 and type 0.
  w.u32(static_cast<std::uint32_t>(version) << 24 | static_cast<std::uint32_t>(service) << 16 |
        static_cast<std::uint32_t>(method) << 8 | type);
  w.u32(sequence);
  Bytes body = w.bytes();
  body.insert(body.end(), arguments.begin(), arguments.end());
  return body;
}

IdeClient::IdeClient(int port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Retries every 20 ms until the deadline, for a host that is not listening yet; each attempt
    // takes a fresh socket because the failed one is closed.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd_);
    fd_ = -1;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("cannot connect to the PLC host's IDE port");
    std::this_thread::sleep_for(20ms);
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeout(timeout_);
}

void IdeClient::set_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  // Example: 2500 ms gives 2 s and 500000 µs. A recv blocked longer than this returns, and
  // read_exact treats that as failure.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

IdeClient::~IdeClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool IdeClient::send_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Loops because a stream send may take only part of the buffer, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool IdeClient::wait_readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

bool IdeClient::read_exact(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The socket's receive timeout bounds the wait.
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    // 0 means the peer closed, and a negative value means an error or the receive timeout; either
    // one fails the whole read.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> IdeClient::read_frame() {
  std::uint8_t header[6];
  if (!read_exact(header, 6)) return std::nullopt;
  const std::uint16_t crc_header = static_cast<std::uint16_t>(header[0] | header[1] << 8);
  const std::uint16_t size = static_cast<std::uint16_t>(header[2] | header[3] << 8);
  const std::uint16_t crc_body = static_cast<std::uint16_t>(header[4] | header[5] << 8);
  const auto expected =
      static_cast<std::uint16_t>(crc16(std::span(header + 2, 2)) + crc16(std::span(header + 4, 2)));
  // A bad header CRC stops the read before the size is used, so a corrupt size never sets the body
  // buffer's length.
  if (expected != crc_header) return std::nullopt;
  Bytes body(size);
  if (!read_exact(body.data(), size)) return std::nullopt;
  if (crc16(body) != crc_body) return std::nullopt;
  return body;
}

bool IdeClient::closed_by_server() {
  if (!wait_readable(timeout_)) return false;
  std::uint8_t byte;
  // True only for an orderly close, where recv returns 0. Silence for timeout_ gives false, and so
  // does arriving data, which loses one byte here.
  return ::recv(fd_, &byte, 1, 0) == 0;
}

bool IdeClient::silent_for(std::chrono::milliseconds quiet) {
  return !wait_readable(quiet);
}

// Clears the one shared argument buffer, so a call's arguments must be sent before arguments() is
// used again.
Writer& IdeClient::arguments() {
  arguments_.clear();
  return arguments_;
}

std::optional<Reader> IdeClient::call(std::uint8_t method, const Writer& arguments) {
  // Each call takes the next sequence number, and the reply must echo it.
  const std::uint32_t sequence = ++sequence_;
  // The frame built in place: header, request header, arguments.
  const Bytes& args = arguments.bytes();
  // out_ is reused across calls: 6 header bytes, the request word at 6, the sequence at 10 and the
  // arguments from 14. The header CRCs cover everything from offset 6.
  out_.resize(6 + 8 + args.size());
  const std::uint32_t request_word = 0x01010000u | static_cast<std::uint32_t>(method) << 8;
  for (int i = 0; i < 4; ++i) {
    out_[6 + i] = static_cast<std::uint8_t>(request_word >> (8 * i));
    out_[10 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  std::copy(args.begin(), args.end(), out_.begin() + 14);
  frame_header(std::span<const std::uint8_t>(out_.data() + 6, out_.size() - 6), out_.data());
  if (!send_bytes(out_)) return std::nullopt;
  auto body = read_frame();
  if (!body) return std::nullopt;
  Reader reader(std::move(*body));
  const std::uint32_t word = reader.u32();
  const std::uint32_t echoed = reader.u32();
  // The reply word must repeat the method with type 2, so method 3 expects 0x01010302. A mismatch,
  // or a body too short for the two words, rejects the reply.
  if (reader.failed() || word != (0x01010002u | static_cast<std::uint32_t>(method) << 8) ||
      echoed != sequence)
    return std::nullopt;
  return reader;
}

namespace {

template <class T>
std::optional<T> finished(const Reader& reader, T value) {
  // A reply with leftover bytes is rejected, just as a short one is.
  if (reader.failed() || !reader.at_end()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<BlobReply> IdeClient::append_blob_chunk(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> id) {
  auto r = call(1, arguments().binary(data).binary(id));
  if (!r) return std::nullopt;
  BlobReply reply;
  reply.id = r->binary();
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<LogReply> IdeClient::get_log_message(std::uint8_t level, std::uint32_t message_id) {
  auto r = call(2, Writer().u8(level).u32(message_id));
  if (!r) return std::nullopt;
  LogReply reply;
  reply.text = r->string();
  reply.tick = r->u32();
  reply.seconds = r->u32();
  reply.nanoseconds = r->u32();
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<std::pair<std::string, std::string>> IdeClient::get_plc_id() {
  auto r = call(3, Writer());
  if (!r) return std::nullopt;
  std::pair<std::string, std::string> ids;
  ids.first = r->string();
  ids.second = r->string();
  // A nonzero code makes the result nullopt, unlike the calls that return the code.
  if (r->u32() != 0) return std::nullopt;
  return finished(*r, ids);
}

std::optional<StatusReply> IdeClient::get_plc_status() {
  auto r = call(4, Writer());
  if (!r) return std::nullopt;
  StatusReply reply;
  reply.status = r->i32();
  for (auto& count : reply.counts) count = r->u32();
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<TraceReply> IdeClient::get_trace_variables(std::uint32_t token) {
  auto r = call(5, Writer().u32(token));
  if (!r) return std::nullopt;
  TraceReply reply;
  reply.status = r->i32();
  const std::uint32_t count = r->u32();
  // Stops as soon as reading fails, so a huge count in a bad reply does not loop through empty
  // samples.
  for (std::uint32_t i = 0; i < count && !r->failed(); ++i) {
    TraceSampleReply sample;
    sample.tick = r->u32();
    sample.data = r->binary();
    reply.samples.push_back(std::move(sample));
  }
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<bool> IdeClient::match_md5(std::string_view md5) {
  auto r = call(6, Writer().string(md5));
  if (!r) return std::nullopt;
  const bool match = r->u8() != 0;
  if (r->u32() != 0) return std::nullopt;
  return finished(*r, match);
}

std::optional<FlagReply> IdeClient::new_plc(std::string_view md5,
                                            std::span<const std::uint8_t> id) {
  // One extra file, which the host decodes and does not keep.
  auto r =
      call(7, Writer().string(md5).binary(id).u32(1).string("extra.txt").binary(bytes_of("x")));
  if (!r) return std::nullopt;
  FlagReply reply;
  reply.flag = r->u8() != 0;
  reply.code = r->u32();
  return finished(*r, reply);
}

namespace {

// Used for replies that carry only a status code; the code is returned, not checked.
std::optional<std::uint32_t> code_only(std::optional<Reader> r) {
  if (!r) return std::nullopt;
  const std::uint32_t code = r->u32();
  return finished(*r, code);
}

}  // namespace

std::optional<std::uint32_t> IdeClient::purge_blobs() {
  return code_only(call(8, Writer()));
}

std::optional<std::uint32_t> IdeClient::repair_plc() {
  return code_only(call(9, Writer()));
}

std::optional<std::uint32_t> IdeClient::reset_log_count() {
  return code_only(call(10, Writer()));
}

std::optional<Bytes> IdeClient::seed_blob(std::span<const std::uint8_t> seed) {
  auto r = call(11, arguments().binary(seed));
  if (!r) return std::nullopt;
  Bytes id = r->binary();
  if (r->u32() != 0) return std::nullopt;
  return finished(*r, id);
}

std::optional<TokenReply> IdeClient::set_trace_variables_list(
    const std::vector<TraceOrder>& orders) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(orders.size()));
  for (const TraceOrder& order : orders) w.u32(order.index).binary(order.force);
  auto r = call(12, w);
  if (!r) return std::nullopt;
  TokenReply reply;
  reply.token = r->i32();
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<std::uint32_t> IdeClient::start_plc() {
  return code_only(call(13, Writer()));
}

std::optional<FlagReply> IdeClient::stop_plc() {
  auto r = call(14, Writer());
  if (!r) return std::nullopt;
  FlagReply reply;
  reply.flag = r->u8() != 0;
  reply.code = r->u32();
  return finished(*r, reply);
}

std::optional<std::uint32_t> IdeClient::control_plc(std::uint8_t command) {
  return code_only(call(15, Writer().u8(command)));
}

std::optional<std::uint32_t> IdeClient::transfer(std::span<const std::uint8_t> program,
                                                 std::size_t chunk) {
  auto id = seed_blob({});
  // Seeding with no bytes must yield the MD5 of no bytes as the first blob id.
  if (!id || *id != md5({})) return std::nullopt;
  // The running digest of the bytes sent, which every new blob id must match.
  EVP_MD_CTX* running = EVP_MD_CTX_new();
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_DigestInit_ex(running, EVP_md5(), nullptr);
  bool matched = true;
  // Each chunk must return code 0 and, as the new id, the MD5 of all bytes sent so far; the first
  // mismatch ends the loop.
  for (std::size_t done = 0; done < program.size() && matched;) {
    const std::size_t size = std::min(chunk, program.size() - done);
    const auto piece = program.subspan(done, size);
    auto appended = append_blob_chunk(piece, *id);
    done += size;
    EVP_DigestUpdate(running, piece.data(), piece.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    // A copy is finalized so running can keep absorbing chunks: sending "ab" and then "c" must
    // return md5("ab") and then md5("abc").
    EVP_MD_CTX_copy_ex(copy, running);
    EVP_DigestFinal_ex(copy, digest, &digest_size);
    matched =
        appended && appended->code == 0 && appended->id == Bytes(digest, digest + digest_size);
    if (matched) id = std::move(appended->id);
  }
  EVP_MD_CTX_free(copy);
  EVP_MD_CTX_free(running);
  if (!matched) return std::nullopt;
  // Installs under the hex MD5 of the whole program with the last id, which is the seeded id for
  // an empty program. The host's code is returned, and nullopt for any protocol failure.
  auto installed = new_plc(hex(md5(program)), *id);
  if (!installed) return std::nullopt;
  return installed->code;
}

}  // namespace idetest
