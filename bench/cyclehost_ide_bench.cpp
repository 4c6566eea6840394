// The PLC host's IDE port, against a server loading the dictionary and libcyclehost:
//   1. a 4 MiB program sent in 60 KiB chunks over eRPC on loopback (seed, appends, purge),
//      against a raw TCP stop-and-wait transfer of the same chunks into a file in the same
//      directory with the same running MD5 and a digest back per chunk (target: at least 0.7 of
//      its throughput);
//   2. the frame CRC against Boost.CRC with the same parameters (at least 0.9 of its speed);
//   3. the 99th percentile of STATUS_USERAPP's round trip while transfers run, against the
//      server idle (at most 5 times).
// The figures that matter are the ratios within one run.
//
// Usage: cyclehost_ide_bench [--seconds S] [--rounds N]   (run inside a private namespace, see
// scripts/bench.sh)
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cyclehost/erpc/crc16.hpp"
#include "dictionary_objects.hpp"
#include "redis_calls.hpp"
#include "run_options.hpp"
#include "support/ide_client.hpp"
#include "support/redis_server.hpp"
#include "throughput.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::create_record;
using bench::def;
using idetest::Bytes;
using odstore::Access;

// The TCP port given to the cyclehost module as its second argument, and the port IdeClient
// connects to.
constexpr int kIdePort = 16311;
// 4 << 20 is 4,194,304 bytes. At 61,440 bytes per chunk that makes 68 full chunks and a last one
// of 16,384 bytes, 69 in all, in both transfer loops.
constexpr std::size_t kProgramSize = 4 << 20;
constexpr std::size_t kChunk = 60 * 1024;
// kWorkdir is the cyclehost module's first argument, and the baseline's file lies in its tmp/
// subdirectory.
const std::string kName = "bench-cyclehost-ide";
const std::string kWorkdir = "/tmp/" + kName + "/plc";

// Any failed step ends the whole run with status 1 before the table is printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cyclehost_ide_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seed, chunks, purge: the IDE's side of a transfer, without installing the program.
void erpc_transfer(idetest::IdeClient& ide, const Bytes& program) {
  // The seed's reply gives the id that the first chunk is appended under. An empty optional means
  // the port did not reply.
  auto id = ide.seed_blob({});
  if (!id) die("seed_blob got no reply");
  for (std::size_t done = 0; done < program.size(); done += kChunk) {
    // Only the last chunk can be shorter than kChunk.
    const std::size_t size = std::min(kChunk, program.size() - done);
    auto appended = ide.append_blob_chunk(std::span(program).subspan(done, size), *id);
    if (!appended || appended->code != 0) die("append_blob_chunk failed");
    // Each append answers with the id that the next chunk must carry, so the chunks are chained
    // strictly in order.
    id = std::move(appended->id);
  }
  // The assembled blob is dropped instead of installed. Any nonzero result ends the run.
  if (ide.purge_blobs() != 0u) die("purge_blobs failed");
}

// recv may return fewer bytes than asked, so this loops until size bytes have arrived. It returns
// false on an error, or when the peer closes (recv returns 0) before that.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so the
// failure comes back as false.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The baseline's receiver: per chunk (a 4-byte length, then the bytes) it writes the bytes to a
// file, feeds a running MD5 and answers the digest so far; length 0 ends it (file removed).
void raw_receiver(int listener) {
  // Only one connection is accepted, the one from raw_transfer. If accept fails the thread just
  // returns.
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  // Without TCP_NODELAY, Nagle's algorithm could hold back the small length and digest writes,
  // which would stall each stop-and-wait exchange.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The tmp/ directory is created by the first seed_blob in main, so raw_transfer only works after
  // that call.
  const std::string path = kWorkdir + "/tmp/raw-baseline";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  // Finalizing a copy of the running state gives the digest so far, while md5 keeps accumulating
  // the later chunks.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::uint8_t length_bytes[4];
    if (!read_exact(fd, length_bytes, 4)) break;
    // The length is little-endian: the bytes 00 F0 00 00 give 61,440. The top byte is cast first
    // so that shifting it by 24 cannot overflow int.
    const std::uint32_t length = length_bytes[0] | length_bytes[1] << 8 | length_bytes[2] << 16 |
                                 static_cast<std::uint32_t>(length_bytes[3]) << 24;
    // Zero is the end marker that raw_transfer sends after the last chunk.
    if (length == 0) break;
    // The buffer is reused and only grows to the largest chunk seen.
    buffer.resize(length);
    if (!read_exact(fd, buffer.data(), length)) break;
    if (::write(file, buffer.data(), length) != static_cast<ssize_t>(length)) die("write failed");
    EVP_DigestUpdate(md5, buffer.data(), length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_MD_CTX_copy_ex(copy, md5);
    EVP_DigestFinal_ex(copy, digest, &size);
    // For MD5, size is 16, the count the sender waits for.
    if (!write_all(fd, digest, size)) break;
  }
  // The socket is closed only after the file is unlinked, and that close is what the sender's
  // final recv waits on.
  EVP_MD_CTX_free(copy);
  EVP_MD_CTX_free(md5);
  ::close(file);
  ::unlink(path.c_str());
  ::close(fd);
}

// Returns the seconds for the same chunk sequence the eRPC transfer sends. The clock starts after
// socket and thread setup and stops when the receiver has closed.
double raw_transfer(const Bytes& program) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port is left 0, so bind picks a free one. getsockname then writes it back into address for
  // connect.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    die("cannot listen for the baseline");
  // The listener is already listening, so connect succeeds even if accept has not run yet.
  std::thread receiver(raw_receiver, listener);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("cannot connect to the baseline");
  const auto start = Clock::now();
  std::vector<std::uint8_t> message;
  for (std::size_t done = 0; done < program.size(); done += kChunk) {
    const auto length = static_cast<std::uint32_t>(std::min(kChunk, program.size() - done));
    // assign resets message, so each frame is the 4-byte little-endian length followed by the
    // chunk, matching the decode in raw_receiver.
    message.assign({static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 24)});
    message.insert(message.end(), program.begin() + static_cast<long>(done),
                   program.begin() + static_cast<long>(done + length));
    std::uint8_t digest[16];
    // The next chunk is sent only after this chunk's 16-byte digest has come back.
    if (!write_all(fd, message.data(), message.size()) || !read_exact(fd, digest, 16))
      die("the baseline transfer failed");
  }
  const std::uint8_t end[4] = {0, 0, 0, 0};
  // Four zero bytes end the receiver's loop. It then closes and removes the file before closing
  // the socket.
  write_all(fd, end, 4);
  std::uint8_t byte;
  ::recv(fd, &byte, 1, 0);  // the receiver closes once the file is gone
  // The elapsed time includes the file's removal, much as the eRPC side includes purge_blobs.
  const double elapsed = seconds_since(start);
  ::close(fd);
  receiver.join();
  ::close(listener);
  return elapsed;
}

// ---- 2: the CRC ---------------------------------------------------------------------------
template <class F>
double ns_per_byte(const Bytes& data, double seconds, F&& crc) {
  // Every CRC is added into sink, and sink is tested below, so no call's result is discarded.
  std::uint32_t sink = 0;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  // The clock is read once per 16 calls, which spreads its cost. The loop can run past seconds by
  // up to one batch, and bytes and elapsed both include it.
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < 16; ++i) {
      // The bytes count as changed: each call computes its CRC anew.
      asm volatile("" : : "r"(data.data()) : "memory");
      sink += crc(data);
    }
    bytes += 16 * data.size();
  }
  const double elapsed = seconds_since(start);
  if (sink == 0xFFFFFFFF) std::puts("");  // keeps the calls
  // Lower is faster. Main divides Boost's figure by ours, so a ratio above 1 means erpc::crc16 is
  // faster.
  return elapsed * 1e9 / static_cast<double>(bytes);
}

// ---- 3: STATUS_USERAPP round trips ---------------------------------------------------------
double status_p99(redisContext* c, double seconds) {
  // Each sample is one blocking round trip in nanoseconds. It is recorded before the reply is
  // checked.
  std::vector<double> samples;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    const auto t = Clock::now();
    redisReply* r = bench::command(c, {"STATUS_USERAPP"});
    samples.push_back(seconds_since(t) * 1e9);
    if (!r || r->type != REDIS_REPLY_STATUS) die("STATUS_USERAPP failed");
    freeReplyObject(r);
  }
  std::sort(samples.begin(), samples.end());
  // This is the sorted sample at index size × 99 / 100. With 1,000 samples that is index 990.
  return samples[samples.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, rounds] = bench::run_options(argc, argv);
  testsupport::RedisServer::Options options;
  options.name = kName;
  options.modules.push_back({ODSTORE_MODULE_PATH, {}});
  // odstore is loaded first. cyclehost gets the work directory and the IDE port as its two
  // arguments.
  options.modules.push_back({CYCLEHOST_MODULE_PATH, {kWorkdir, std::to_string(kIdePort)}});
  testsupport::RedisServer server(options);
  server.start();
  redisContext* c = redisConnectUnix(server.socket_path().c_str());
  if (!c || c->err) die("cannot connect");
  // A read-only RECORD with an UNSIGNED8 subindex 1 and three floating-point subindices 2 to 4,
  // created before any STATUS_USERAPP call.
  create_record(c, "User Application/Status",
                {def(1, std::uint8_t{0}, Access::ReadOnly, 0), def(2, 0.0, Access::ReadOnly, 0),
                 def(3, 0.0, Access::ReadOnly, 0), def(4, 0.0, Access::ReadOnly, 0)});

  Bytes program(kProgramSize);
  // The fixed seed 1 makes the program bytes the same in every run. Only the low 8 bits of each
  // draw are kept.
  std::mt19937 random(1);
  for (auto& b : program) b = static_cast<std::uint8_t>(random());
  idetest::IdeClient ide(kIdePort);
  // This also confirms the port answers before anything is timed.
  if (!ide.seed_blob({})) die("the IDE port does not answer");  // also creates tmp/

  std::vector<double> ours, raw;
  // This transfer is not timed.
  erpc_transfer(ide, program);  // warm-up
  // eRPC and raw transfers alternate within each round, and the medians below damp outliers.
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    erpc_transfer(ide, program);
    ours.push_back(seconds_since(start));
    raw.push_back(raw_transfer(program));
  }
  // MB here means 10^6 bytes: a 0.1 s median gives 4,194,304 / 0.1 / 1e6 ≈ 41.9 MB/s.
  const double ours_rate = kProgramSize / bench::median(ours) / 1e6;
  const double raw_rate = kProgramSize / bench::median(raw) / 1e6;

  // The first 65,535 bytes of the program serve as the CRC input.
  const Bytes block(program.begin(), program.begin() + 65535);
  std::vector<double> crc_ours, crc_boost;
  for (int r = 0; r < rounds; ++r) {
    // Each implementation gets half of seconds, so a CRC round lasts about seconds in all.
    crc_ours.push_back(
        ns_per_byte(block, seconds / 2, [](const Bytes& d) { return erpc::crc16(d); }));
    crc_boost.push_back(ns_per_byte(block, seconds / 2, [](const Bytes& d) {
      // Boost parameters: 16-bit width, polynomial 0x1021, initial register 0xEF4A, final XOR 0,
      // and no reflection of input or output. The object is built on every call.
      boost::crc_optimal<16, 0x1021, 0xEF4A, 0, false, false> crc;
      crc.process_bytes(d.data(), d.size());
      return crc.checksum();
    }));
  }

  std::vector<double> idle, busy;
  for (int r = 0; r < rounds; ++r) {
    // The idle p99 is measured first. During the busy p99, only the transfer thread uses ide,
    // while this thread uses c.
    idle.push_back(status_p99(c, seconds));
    std::atomic<bool> stop{false};
    std::thread transfers([&] {
      while (!stop.load()) erpc_transfer(ide, program);
    });
    busy.push_back(status_p99(c, seconds));
    // stop is read only between transfers, so join waits for the current transfer to finish.
    stop = true;
    transfers.join();
  }
  redisFree(c);

  const double transfer_ratio = ours_rate / raw_rate;
  // A target of 0.9 lets erpc::crc16 be up to about 11% slower than Boost (1 / 0.9 ≈ 1.11).
  const double crc_ratio = bench::median(crc_boost) / bench::median(crc_ours);
  // The p99 while transferring may be up to five times the idle p99.
  const double status_ratio = bench::median(busy) / bench::median(idle);
  std::printf("%-58s %14s %14s %8s %8s\n", "benchmark", "baseline", "ours", "ratio", "target");
  std::printf("%-58s %11.1fMB/s %11.1fMB/s %8.3f %8s\n",
              "4 MiB in 60 KiB chunks: eRPC vs raw TCP stop-and-wait", raw_rate, ours_rate,
              transfer_ratio, ">=0.70");
  std::printf("%-58s %10.3fns/B %10.3fns/B %8.3f %8s\n", "frame CRC vs Boost.CRC (speed)",
              bench::median(crc_boost), bench::median(crc_ours), crc_ratio, ">=0.90");
  std::printf("%-58s %12.0fns %12.0fns %8.3f %8s\n", "STATUS_USERAPP p99, transferring vs idle",
              bench::median(idle), bench::median(busy), status_ratio, "<=5.00");
  // The exit status is 0 either way. Only the printed line tells whether the targets were met.
  const bool met = transfer_ratio >= 0.7 && crc_ratio >= 0.9 && status_ratio <= 5.0;
  std::printf("\n%s\n", met ? "all targets met" : "some targets missed");
  return 0;
}
