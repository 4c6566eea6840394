#include "link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchmark.hpp"
#include "common/log/log.hpp"
#include "common/thread_name.hpp"
#include "frame.hpp"
#include "frame_buffer.hpp"
#include "odstore/client/client.hpp"

namespace corelink {

namespace {

constexpr logging::Target kSenderLog{"corelink::message_sender"};
constexpr logging::Target kReceiverLog{"corelink::message_receiver"};

constexpr std::size_t kBatchSize = 100;
constexpr auto kFinalFlushLimit = std::chrono::seconds(1);
constexpr int kDrainQuietMs = 10;

// poll() that goes on after signals; the remaining events in `fds`.
int poll_fds(pollfd* fds, nfds_t n, int timeout_ms) {
  for (;;) {
    const int r = ::poll(fds, n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void wake_sender(void* arg) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(*static_cast<int*>(arg), &one, sizeof one);
}

long write_fd(int fd, const char* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

class Sender {
 public:
  Sender(odstore::MirrorReceiver queue, Fd writer, LinkTokenPtr token, odweave::ObjDictPtr map,
         SenderOutputPtr output, bool resume, std::size_t cap)
      : resume_(resume),
        channel_(std::move(queue)),
        writer_(std::move(writer)),
        token_(std::move(token)),
        map_(std::move(map)),
        output_(std::move(output)),
        output_lock_(output_->lock),
        out_(output_->buffer),
        pending_(cap),
        wake_(channel_.wake()) {}

  void run() {
    take_paused();
    benchmark_ = env_switch("BENCHMARK");
    for (auto& [index, key] : map_->index_list())
      if (key == kDeviceControlKey) device_control_index_ = index;
    if (wake_.open()) {
      const int flags = ::fcntl(writer_.get(), F_GETFL);
      if (flags >= 0) ::fcntl(writer_.get(), F_SETFL, flags | O_NONBLOCK);
      send_loop();
      finish();
    } else {
      kSenderLog.error("Failed to set up the sender",
                       logging::field("err", system_error_text(errno)));
      token_->cancel();
    }
    pause();
  }

 private:
  // The values written while no link ran go out first, when the firmware kept running. (They all
  // came before anything in this link's queue: the start mirrored each object into it after.)
  void take_paused() {
    if (!resume_) {
      output_->paused.discard();
      return;
    }
    output_->paused.release(incoming_);
    for (auto& record : incoming_) enqueue(std::move(record));
    incoming_.clear();
  }

  // Hands the queue and the values not framed over to the output, which keeps what is written
  // until the next link.
  void pause() {
    batch_.clear();
    pending_.pop(pending_.size(), batch_);
    output_->paused.hold(std::move(channel_), batch_);
  }

  void send_loop() {
    bool device_blocked = false;
    while (!token_->cancelled()) {
      take_queued();
      if (out_.empty() || held_) start_batch();
      device_blocked = false;
      if (!out_.empty() && !held_) device_blocked = flush();
      // More to send and the device takes it: no reason to sleep.
      if (!device_blocked && !held_ && !pending_.empty()) continue;
      // Asleep from here: a record queued after this look wakes the sender. What came in while it
      // framed the last batch is taken first, so writes that follow each other closely share
      // one wake-up.
      wake_.sleeping();
      if (take_queued() > 0) {
        wake_.awake();
        continue;
      }

      pollfd fds[3] = {
          {wake_.fd(), POLLIN, 0}, {token_->fd(), POLLIN, 0}, {writer_.get(), POLLOUT, 0}};
      const nfds_t n = device_blocked ? 3 : 2;
      if (poll_fds(fds, n, -1) < 0) {
        kSenderLog.error("Failed to wait for the device",
                         logging::field("err", system_error_text(errno)));
        return;
      }
      wake_.awake();
      if (fds[0].revents) wake_.clear();
    }
  }

  std::size_t take_queued() {
    incoming_.clear();
    const std::size_t taken = channel_.drain(incoming_);
    // Swapped out whole, so writers wait for the channel's lock no longer than for one push.
    for (auto& record : incoming_) enqueue(std::move(record));
    return taken;
  }

  void enqueue(odstore::MirrorRecord record) {
    if (pending_.push(std::move(record)))
      kSenderLog.warn(
          fmt::format("The firmware does not keep up: more than {} values queued, "
                      "merging values of the same subindex",
                      pending_.size()));
  }

  // Frames queued records into the output buffer, 100 at a time, until about one device write's
  // worth is buffered: a backlog then costs one system call per 8 KiB.
  void start_batch() {
    if (pending_.empty()) return;
    if (benchmark_) batch_start_ = Clock::now();
    batch_taken_ = 0;
    batch_frames_ = 0;
    while (!pending_.empty() && out_.pending_bytes() < FrameBuffer::kFlushSize) {
      batch_.clear();
      batch_taken_ += pending_.pop(kBatchSize, batch_);
      for (const auto& record : batch_) {
        std::uint16_t index = static_cast<std::uint16_t>(record.tag);
        if (is_device_control(record.tag)) {
          if (!device_control_index_) {
            kSenderLog.warn(
                fmt::format("Key '{}' is not in the hashmap, skipping", kDeviceControlKey));
            continue;
          }
          index = *device_control_index_;
        }
        out_.add(index, record);
        ++batch_frames_;
      }
    }
    held_ = false;
  }

  // Writes what the buffer holds; true when the device would block.
  bool flush() {
    const int r =
        out_.write([&](const char* p, std::size_t n) { return write_fd(writer_.get(), p, n); });
    if (r == -EAGAIN) return true;
    if (r < 0) {
      // Frames that had not begun are dropped whole; a partly written one keeps its tail, and
      // nothing is tried again before new values come.
      const std::string text = system_error_text(-r);
      for (std::size_t i = out_.drop_unstarted(); i > 0; --i)
        if (const auto admitted = kSenderLog.admit(logging::Level::Error, write_failure_lines_))
          kSenderLog.error(fmt::format("Failed to write message: {}", text), admitted);
      held_ = true;
      return false;
    }
    if (benchmark_ && batch_frames_ > 0)
      kSenderLog.info(fmt::format("Sent {} messages, elapsed time: {}", batch_taken_,
                                  format_duration(Clock::now() - batch_start_)));
    batch_frames_ = 0;
    return false;
  }

  // The link's last frame after what the buffer holds, all within a second; whatever does not
  // make it by then is left.
  void finish() {
    out_.add(kDeviceControlIndex, kDeviceControlSubindex, std::uint32_t{kRestoring});
    const auto deadline = Clock::now() + kFinalFlushLimit;
    for (;;) {
      const int r =
          out_.write([&](const char* p, std::size_t n) { return write_fd(writer_.get(), p, n); });
      if (r != -EAGAIN) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd fd{writer_.get(), POLLOUT, 0};
      if (poll_fds(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) return;
    }
  }

  bool resume_;
  odstore::MirrorReceiver channel_;
  Fd writer_;
  LinkTokenPtr token_;
  odweave::ObjDictPtr map_;
  SenderOutputPtr output_;
  std::lock_guard<std::mutex> output_lock_;
  FrameBuffer& out_;
  SendQueue pending_;
  // Where the device-control object is mapped (its last index), if it is.
  std::optional<std::uint16_t> device_control_index_;
  std::vector<odstore::MirrorRecord> incoming_;
  std::vector<odstore::MirrorRecord> batch_;
  std::size_t batch_frames_ = 0;
  std::size_t batch_taken_ = 0;
  Clock::time_point batch_start_{};
  odstore::MirrorWake& wake_;  // the channel's
  bool benchmark_ = false;
  bool held_ = false;
  // A failing device fails every frame: its line at most once a second.
  logging::RateLimit write_failure_lines_;
};

// Changed retained values the receiver wrote, handed to the store's replication queue in one go
// per (object, subindex) before it waits for the device, and while input keeps coming at least
// every kNoteDelay: the main thread replicates what the subindices hold by then. (Each hand-over
// may wake the main thread, which costs the receiver more than a buffer of frames.)
class ReplicationNotes {
 public:
  static constexpr auto kNoteDelay = std::chrono::milliseconds(1);

  void note(std::string_view key, std::uint8_t s) {
    if (used_ == 0) first_ = Clock::now();
    for (std::size_t i = used_; i-- > 0;) {
      if (notes_[i].key == key) {
        notes_[i].subindices.set(s);
        return;
      }
    }
    if (used_ == kMaxKeys) flush();
    if (used_ == notes_.size()) notes_.emplace_back();
    Note& n = notes_[used_++];
    n.key.assign(key);  // the strings keep their storage from one buffer to the next
    n.subindices.reset();
    n.subindices.set(s);
  }
  // Another subindex of the object noted last.
  void note_again(std::uint8_t s) noexcept { notes_[used_ - 1].subindices.set(s); }
  // Whether the oldest note waits for kNoteDelay or more.
  bool due() const noexcept { return used_ > 0 && Clock::now() - first_ >= kNoteDelay; }
  void flush() noexcept {
    const odstore::StoreServices* services = odstore::client::store_services();
    for (std::size_t i = 0; i < used_; ++i) {
      for (unsigned s = 0; s < 256; ++s) {
        if (!notes_[i].subindices.test(s)) continue;
        if (services)
          services->defer_replication(notes_[i].key, static_cast<std::uint8_t>(s));
        else
          kReceiverLog.error("A received value was not replicated",
                             logging::field("key", notes_[i].key), logging::field("subindex", s));
      }
    }
    used_ = 0;
  }

 private:
  static constexpr std::size_t kMaxKeys = 32;
  struct Note {
    std::string key;
    std::bitset<256> subindices;
  };
  std::vector<Note> notes_;
  std::size_t used_ = 0;
  Clock::time_point first_{};  // of the oldest note
};

// The receiver holds the fork gate while it writes the frames it has buffered, and never while it
// waits for the device: before every read it lets go of the object it holds and leaves the gate,
// and hands over its replication notes when they are due; before it waits it hands them over
// whatever their age (idle()).
class GateHold {
 public:
  GateHold(ReplicationNotes& notes, odweave::ObjDict::ObjectHold& object) noexcept
      : services_(odstore::client::store_services()), notes_(notes), object_(object) {}
  ~GateHold() { idle(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  void enter() noexcept {
    if (!held_ && services_) services_->enter_fork_gate();
    held_ = true;
  }
  void leave() noexcept {
    if (!held_) return;
    object_.release();
    if (notes_.due()) notes_.flush();
    if (services_) services_->leave_fork_gate();
    held_ = false;
  }
  void idle() noexcept {
    leave();
    notes_.flush();
  }

 private:
  const odstore::StoreServices* services_;
  ReplicationNotes& notes_;
  odweave::ObjDict::ObjectHold& object_;
  bool held_ = false;
};

// The device's reading end (non-blocking) as the frame reader's source: reads what is there, or
// waits for input or the token, at most `wait_ms` when that is not negative.
struct DeviceSource {
  int fd;
  const LinkToken* token;
  GateHold* gate;
  int wait_ms = -1;
  long read(char* into, std::size_t max) noexcept {
    gate->leave();
    for (;;) {
      if (token->cancelled()) return kSourceCancelled;
      const ssize_t n = ::read(fd, into, max);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return -errno;
      gate->idle();
      pollfd fds[2] = {{fd, POLLIN, 0}, {token->fd(), POLLIN, 0}};
      const int ready = poll_fds(fds, 2, wait_ms);
      if (ready < 0) return -errno;
      if (ready == 0) return kSourceQuiet;
      if (fds[1].revents) return kSourceCancelled;
    }
  }
};

struct ReceiveEnd {
  enum Kind : std::uint8_t { Cancelled, Eof, Failed } kind;
  std::string text;
};

class Receiver {
 public:
  Receiver(Fd reader, odstore::MirrorObserver queue, LinkTokenPtr token, odweave::ObjDictPtr map)
      : reader_(std::move(reader)),
        queue_(std::move(queue)),
        token_(std::move(token)),
        map_(std::move(map)),
        source_{reader_.get(), token_.get(), &gate_} {
    const int flags = ::fcntl(reader_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(reader_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  void run() {
    queue_device_control(queue_, kReceiving);
    for (;;) {
      ReceiveEnd end = receive_messages();
      if (end.kind == ReceiveEnd::Cancelled) return;
      if (end.kind == ReceiveEnd::Eof && frames_since_drain_ == 0) {
        // The device has hung up: draining and reading again would only meet its end again.
        broken(end.text);
        return;
      }
      if (const auto admitted = kReceiverLog.admit(logging::Level::Error, restore_lines_)) {
        kReceiverLog.error("Failed to receive message", logging::field("err", end.text), admitted);
        kReceiverLog.info("Attempting to restore communication with M4");
      }
      queue_device_control(queue_, kRestoring);
      const int drained = drain_input();
      if (drained == 1) return;  // cancelled
      if (drained < 0) {
        broken(system_error_text(-drained));
        return;
      }
      frames_since_drain_ = 0;
      queue_device_control(queue_, kReceiving);
    }
  }

 private:
  void broken(const std::string& text) {
    kReceiverLog.error("Receiver is broken, stopping communication...",
                       logging::field("err", text));
    token_->cancel();
  }

  ReceiveEnd receive_messages() {
    const BenchmarkSettings settings = BenchmarkSettings::from_environment();
    ReceiveBenchmark benchmark(settings, Clock::now());
    for (;;) {
      const ReadStatus status = frames_.next(source_);
      // Nothing but the frames' writes runs with an object held.
      if (status != ReadStatus::Frame) object_.release();
      switch (status) {
        case ReadStatus::Frame: {
          benchmark.count_frame();
          ++frames_since_drain_;
          const FrameView& frame = frames_.frame();
          const auto written = write_value(frame);
          if (written) {
            if (settings.enabled) benchmark.after_write(Clock::now());
          } else {
            report_failed_write(frame, written.error());
          }
          break;
        }
        case ReadStatus::TooLong: {
          const auto p = reinterpret_cast<const std::uint8_t*>(frames_.length_bytes().data());
          const std::uint32_t length =
              p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
          const auto admitted = kReceiverLog.admit(logging::Level::Error, too_long_lines_);
          if (!admitted) return {ReceiveEnd::Failed, "Failed to parse message"};
          const std::string length_bytes = byte_list(frames_.length_bytes());
          kReceiverLog.error(fmt::format("Data length ({}) is too much", length), admitted);
          const std::string rest = byte_list(peek());
          kReceiverLog.info("Unparsable frame", logging::field("data_len_bytes", length_bytes),
                            logging::field("rest_of_the_buffer", rest));
          return {ReceiveEnd::Failed, "Failed to parse message"};
        }
        case ReadStatus::Eof:
          return {ReceiveEnd::Eof, "early eof"};
        case ReadStatus::Error:
          return {ReceiveEnd::Failed, system_error_text(frames_.error())};
        case ReadStatus::Cancelled:
          return {ReceiveEnd::Cancelled, {}};
      }
    }
  }

  // Consecutive frames of one index are written under the same locks: the object stays held until
  // the next read from the device, a frame of another index, a failed write or kMaxRun frames.
  common::Result<void, odweave::ObjDictError> write_value(const FrameView& frame) {
    gate_.enter();
    return object_.with_object(
        frame.index,
        [&](odstore::DictionaryObject& object) -> common::Result<void, odweave::ObjDictError> {
          if (!object_.still_held()) noted_held_object_ = false;
          auto written = object.set_subindex_raw(frame.subindex, frame.data);
          if (!written) return common::fail(odweave::write_error(written.error()));
          if (*written != 0) {
            if (noted_held_object_) {
              replication_.note_again(frame.subindex);
            } else {
              replication_.note(object.key(), frame.subindex);
              noted_held_object_ = true;
            }
          }
          return {};
        });
  }

  void report_failed_write(const FrameView& frame, odweave::ObjDictError error) {
    object_.release();
    // Held back, the report costs nothing: not even the look at what follows the frame.
    const auto admitted = kReceiverLog.admit(logging::Level::Error, failed_write_lines_);
    if (!admitted) return;
    kReceiverLog.error(fmt::format("Failed to set {:X}:{}", frame.index, frame.subindex),
                       logging::field("err", odweave::obj_dict_error_name(error)), admitted);
    // The views go with the next read: the frame is copied first.
    const std::string header = byte_list(frame.header);
    const std::string data = byte_list(frame.data);
    const std::string rest = byte_list(peek());
    kReceiverLog.info("Frame not applied", logging::field("header", header),
                      logging::field("data", data), logging::field("rest_of_the_buffer", rest));
  }

  // What follows a frame that was not applied, for the log: the input already buffered, or what
  // arrives within the drain's quiet time (a firmware gone silent does not hold the report up).
  std::string_view peek() {
    DeviceSource bounded = source_;
    bounded.wait_ms = kDrainQuietMs;
    return frames_.peek(bounded);
  }

  // 0 once 10 ms pass without input (or the device reports its end), 1 when cancelled, -errno
  // on a read error. Input that arrives is discarded.
  int drain_input() {
    gate_.idle();
    frames_.discard();
    char scratch[FrameReader::kBufferSize];
    for (;;) {
      pollfd fds[2] = {{reader_.get(), POLLIN, 0}, {token_->fd(), POLLIN, 0}};
      const int r = poll_fds(fds, 2, kDrainQuietMs);
      if (r < 0) return -errno;
      if (fds[1].revents) return 1;
      if (r == 0) return 0;
      const ssize_t n = ::read(reader_.get(), scratch, sizeof scratch);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return -errno;
    }
  }

  Fd reader_;
  odstore::MirrorObserver queue_;  // tagged for the device-control object
  LinkTokenPtr token_;
  odweave::ObjDictPtr map_;
  ReplicationNotes replication_;
  odweave::ObjDict::ObjectHold object_{*map_};
  bool noted_held_object_ = false;  // the last note is the held object's
  GateHold gate_{replication_, object_};
  DeviceSource source_;
  FrameReader frames_;
  std::size_t frames_since_drain_ = 0;
  // The firmware may send bad frames without end: each kind of report at most once a second
  // (refused frames after the first few of a batch).
  logging::RateLimit failed_write_lines_{4};
  logging::RateLimit too_long_lines_;
  logging::RateLimit restore_lines_;
};

}  // namespace

std::shared_ptr<LinkToken> LinkToken::make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<LinkToken>(new LinkToken(fd, false));
}

std::shared_ptr<LinkToken> LinkToken::cancelled_token() {
  return std::shared_ptr<LinkToken>(new LinkToken(-1, true));
}

LinkToken::~LinkToken() {
  if (fd_ >= 0) ::close(fd_);
}

void LinkToken::cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) wake_sender(&fd_);
}

void queue_device_control(const odstore::MirrorObserver& control, std::uint32_t value) {
  control.send(kDeviceControlSubindex, odstore::SubindexValue(value));
}

odstore::MirrorObserver device_control_observer(const odstore::MirrorReceiver& queue) {
  return queue.observer(kLinkControlTag);
}

void run_message_sender(odstore::MirrorReceiver queue, Fd writer, LinkTokenPtr token,
                        odweave::ObjDictPtr map, SenderOutputPtr output, bool resume,
                        std::size_t queue_cap) {
  common::name_this_thread("corelink-tx");
  try {
    auto sender = std::make_unique<Sender>(std::move(queue), std::move(writer), token,
                                           std::move(map), std::move(output), resume, queue_cap);
    sender->run();
  } catch (...) {
    kSenderLog.error("The sender failed", logging::field("err", logging::current_exception_text()));
    token->cancel();
  }
}

void run_message_receiver(Fd reader, odstore::MirrorObserver control, LinkTokenPtr token,
                          odweave::ObjDictPtr map) {
  common::name_this_thread("corelink-rx");
  try {
    auto receiver =
        std::make_unique<Receiver>(std::move(reader), std::move(control), token, std::move(map));
    receiver->run();
  } catch (...) {
    kReceiverLog.error("The receiver failed",
                       logging::field("err", logging::current_exception_text()));
    token->cancel();
  }
}

}  // namespace corelink
