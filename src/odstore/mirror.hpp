// The mirror observer's channel. An object may have one mirror observer beside its change
// observers; it hears the object's accepted writes (those made with the mirror switch) in a record
// of its own, smaller than a notification: the tag the mirror's owner gave the object instead of
// its key, and a number as its type and stored bits instead of a value. Writers build the record
// in its slot of the queue and never wait for the receiver.
//
// The receiver sleeps on an event descriptor of its own (MirrorWake), which the channel's waker
// signals after the writer has let go of the queue's lock.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

namespace odstore {

// One accepted write of one subindex, as the mirror hears it.
struct MirrorRecord {
  MirrorRecord() = default;
  MirrorRecord(std::uint32_t tag, std::uint8_t subindex, std::uint8_t type,
               std::uint64_t bits) noexcept
      : tag(tag), subindex(subindex), type(type), bits(bits) {}
  MirrorRecord(std::uint32_t tag, std::uint8_t subindex, std::string_view text)
      : tag(tag), subindex(subindex), type(kTextType), text(text) {}

  // The value the record carries.
  SubindexValue value() const;
  bool is_text() const noexcept { return type == kTextType; }

  std::uint32_t tag = 0;
  std::uint8_t subindex = 0;
  std::uint8_t type = 0;   // the value's SubindexValue alternative
  std::uint64_t bits = 0;  // a number's stored bits: little-endian bytes, zero above its width
  std::string text;        // a String's value

  static constexpr std::uint8_t kTextType = 11;
  friend bool operator==(const MirrorRecord&, const MirrorRecord&) = default;
};

// The receiver's wake-up: an event descriptor that a writer signals once it has queued a record
// and let go of the queue's lock, and only while the receiver sleeps, so that a busy receiver
// costs writers no system call. Shared by the receiver and every observer: a writer that signals
// while the receiver goes still finds the descriptor open.
class MirrorWake {
 public:
  MirrorWake() = default;
  ~MirrorWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  MirrorWake(const MirrorWake&) = delete;
  MirrorWake& operator=(const MirrorWake&) = delete;

  // Makes the event descriptor, before the receiver first sleeps; false when it cannot be made.
  bool open() noexcept {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0;
  }
  // Readable once a record came while the receiver slept.
  int fd() const noexcept { return fd_; }
  // The receiver, before its last look at the queue ahead of a wait on fd(): a record queued after
  // that look signals fd().
  void sleeping() noexcept { asleep_.store(true); }
  // The receiver, running again: after its wait, or instead of it when the look found records.
  void awake() noexcept { asleep_.store(false); }
  // Takes the signal after a wait.
  void clear() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }
  // A writer, after its record is queued and the queue's lock released. The receiver marks itself
  // asleep before it takes that lock for its last look, so a writer that queued after the look
  // sees the mark; a plain look first leaves the flag's line alone while the receiver is busy.
  void ring() noexcept {
    if (!asleep_.load(std::memory_order_relaxed) || !asleep_.exchange(false)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // ring() as a channel's waker.
  static void ring(void* wake) noexcept { static_cast<MirrorWake*>(wake)->ring(); }

 private:
  std::atomic<bool> asleep_{false};
  int fd_ = -1;
};

class MirrorReceiver;

// The sending end, as an object holds it; every record it sends carries its tag.
class MirrorObserver {
 public:
  MirrorObserver() = default;

  void send_number(std::uint8_t s, std::uint8_t type, std::uint64_t bits) const {
    if (state_) detail::push(*state_, tag_, s, type, bits);
  }
  void send_text(std::uint8_t s, std::string_view text) const {
    if (state_) detail::push(*state_, tag_, s, text);
  }
  void send(std::uint8_t s, const SubindexValue& value) const;

 private:
  friend class MirrorReceiver;
  MirrorObserver(std::shared_ptr<detail::QueueState<MirrorRecord>> state,
                 std::shared_ptr<MirrorWake> wake, std::uint32_t tag)
      : state_(std::move(state)), wake_(std::move(wake)), tag_(tag) {}

  std::shared_ptr<detail::QueueState<MirrorRecord>> state_;
  std::shared_ptr<MirrorWake> wake_;  // keeps the channel's waker alive while this can send
  std::uint32_t tag_ = 0;
};

class MirrorReceiver : public detail::ReceiverBase<MirrorRecord> {
 public:
  MirrorReceiver() { set_waker({&MirrorWake::ring, wake_.get()}); }

  // An observer whose records carry `tag`.
  MirrorObserver observer(std::uint32_t tag) const { return MirrorObserver(state_, wake_, tag); }
  // What the receiver sleeps on while its queue is empty (open() it first).
  MirrorWake& wake() const noexcept { return *wake_; }

 private:
  std::shared_ptr<MirrorWake> wake_ = std::make_shared<MirrorWake>();
};

}  // namespace odstore
