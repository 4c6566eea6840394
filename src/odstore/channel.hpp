// The channel behind change observers: an unbounded multi-producer, single-consumer queue of
// notification records. A send never waits for the consumer: it appends under a short internal
// lock and then, once it has released that lock, calls the waker the receiver installed, if any.
// When the receiver is gone, sends are dropped silently.
//
// A receiver may hand out several observers that feed its one queue, each with a token of its
// own: the records arrive tagged with the token, in the order they were sent, and closing a token
// closes that observer alone. The change-notification server places one such observer in each
// object it watches and fans records out to its connections itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace odstore {

// One accepted write of one subindex.
struct Notification {
  std::string key;
  std::uint8_t subindex = 0;
  SubindexValue value;
  friend bool operator==(const Notification&, const Notification&) = default;
};
// A record shared by several readers.
using NotificationRef = std::shared_ptr<const Notification>;

// Called by a send once its item is queued (see QueueState for when and where).
struct Waker {
  void (*wake)(void* arg) noexcept = nullptr;
  void* arg = nullptr;
};

// Identifies one of a receiver's observers; closing it closes that observer only. Records
// arrive tagged with the token's id, which its owner chooses and never reuses (so a record still
// queued when its token is gone can never be taken for another observer's).
struct ObserverToken {
  explicit ObserverToken(std::uint64_t id) : id(id) {}
  const std::uint64_t id;
  std::atomic<bool> closed{false};
};

struct QueuedNotification {
  QueuedNotification() = default;
  QueuedNotification(std::uint64_t tag, Notification&& record) noexcept
      : tag(tag), record(std::move(record)) {}
  QueuedNotification(std::uint64_t tag, const Notification& record) : tag(tag), record(record) {}

  // The last item an observer queues (ChangeObserver::end): no record, only the tag.
  static QueuedNotification end_of(std::uint64_t tag) noexcept {
    QueuedNotification item;
    item.tag = tag;
    item.ends = true;
    return item;
  }

  std::uint64_t tag = 0;  // the token's id; 0 for a receiver's plain observer
  Notification record;
  bool ends = false;  // the observer has ended; `record` is empty
};

namespace detail {
// Whether the processor has PREFETCHW.
inline bool has_write_prefetch() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0;
  }();
  return has;
#else
  return true;
#endif
}

// Asks for the cache lines of [p, p + size) in a state that allows writing, without waiting for
// them. Where the processor lacks a write prefetch, nothing happens.
inline void prefetch_for_write(const void* p, std::size_t size) noexcept {
  const char* first = static_cast<const char*>(p);
  const char* last = first + size - 1;
#if defined(__x86_64__) || defined(__i386__)
  if (!has_write_prefetch()) return;
  for (const char* at = first; at <= last; at += 64) __asm__ volatile("prefetchw %0" : : "m"(*at));
  __asm__ volatile("prefetchw %0" : : "m"(*last));
#else
  for (const char* at = first; at <= last; at += 64) __builtin_prefetch(at, 1, 3);
  __builtin_prefetch(last, 1, 3);
#endif
}

// A queue of `Item`s that many threads append to and one receiver drains.
// Its lock is held for a push or a swap of two vectors. It sleeps in the kernel when it is taken
// (a futex): contention is rare, and a waiter that spun or yielded would burn the processor that
// the holder, preempted on a machine of two cores, needs to finish.
//
// Every send calls the `waker` once it has released the lock, so a receiver it wakes never finds
// the lock still held, and the waker may drain the queue itself. A waker may be called after the
// receiver has closed: its argument must outlive every sender.
template <class Item>
struct QueueState {
  std::mutex mutex;
  std::vector<Item> queue;
  Waker waker;
  bool receiver_gone = false;
};
using ChannelState = QueueState<QueuedNotification>;

// Builds an item from `args` in its slot of the queue, unless the receiver is gone. Never waits
// for the receiver.
template <class Item, class... Args>
void push(QueueState<Item>& state, Args&&... args) {
  Waker waker;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return;
    auto& queue = state.queue;
    queue.emplace_back(std::forward<Args>(args)...);
    waker = state.waker;
    // The next slot was last written on the receiver's core (it moved the items out before the
    // vectors were swapped back): its lines are fetched now, while the writer goes on, and not
    // when the next item's stores hold up the writer's next atomic instruction.
    if (queue.size() < queue.capacity())
      prefetch_for_write(queue.data() + queue.size(), sizeof(Item));
  }
  if (waker.wake) waker.wake(waker.arg);
}

// The receiving end of a queue: one consumer drains what every sender appended.
template <class Item>
class ReceiverBase {
 public:
  ReceiverBase() : state_(std::make_shared<QueueState<Item>>()) {}
  ReceiverBase(ReceiverBase&&) noexcept = default;
  ReceiverBase& operator=(ReceiverBase&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReceiverBase(const ReceiverBase&) = delete;
  ReceiverBase& operator=(const ReceiverBase&) = delete;
  ~ReceiverBase() { close(); }

  // Moves everything queued into `out` (appending); returns how many were taken.
  std::size_t drain(std::vector<Item>& out) {
    std::lock_guard lock(state_->mutex);
    const std::size_t n = state_->queue.size();
    if (out.empty()) {
      out.swap(state_->queue);
    } else {
      for (auto& v : state_->queue) out.push_back(std::move(v));
      state_->queue.clear();
    }
    return n;
  }
  // True once no sender of this receiver is left anywhere: nothing can arrive any more.
  bool senders_gone() const { return state_.use_count() == 1; }
  void set_waker(Waker waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = waker;
  }
  // Ends the queue: later sends are dropped and call no waker (one that had already queued its
  // item may still call it).
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
      state_->waker = {};
    }
    state_.reset();
  }

 protected:
  std::shared_ptr<QueueState<Item>> state_;
};
}  // namespace detail

class NotificationReceiver;

// The sending end of a notification channel, as objects hold it.
class ChangeObserver {
 public:
  ChangeObserver() = default;

  // Never waits for the receiver; drops the record when the observer is closed. Records are
  // queued by value, so a steady stream of writes allocates nothing once the queue has grown.
  void send(Notification&& record) const { enqueue(std::move(record)); }
  void send(const Notification& record) const { enqueue(record); }
  // Tells the receiver that this observer sends nothing more, after every record it sent: its
  // object is gone, or no longer has the subindices it had when it was observed. Never waits.
  void end() const {
    if (state_ && !(token_ && token_->closed.load()))
      detail::push(*state_, QueuedNotification::end_of(tag()));
  }
  bool is_closed() const {
    if (!state_) return true;
    if (token_ && token_->closed.load()) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  // Whether both feed the same queue under the same token.
  bool same_channel(const ChangeObserver& other) const noexcept {
    return state_ == other.state_ && token_ == other.token_;
  }
  bool feeds(const NotificationReceiver& receiver) const noexcept;
  // The id its records carry (0 without a token).
  std::uint64_t tag() const noexcept { return token_ ? token_->id : 0; }

 private:
  friend class NotificationReceiver;
  ChangeObserver(std::shared_ptr<detail::ChannelState> state, std::shared_ptr<ObserverToken> token)
      : state_(std::move(state)), token_(std::move(token)) {}

  // The record is built in its slot of the queue, copied or moved there once.
  template <class R>
  void enqueue(R&& record) const {
    if (state_) detail::push(*state_, token_ ? token_->id : 0, std::forward<R>(record));
  }

  std::shared_ptr<detail::ChannelState> state_;
  std::shared_ptr<ObserverToken> token_;
};

// The receiving end: one consumer drains what every observer of the channel sent.
class NotificationReceiver : public detail::ReceiverBase<QueuedNotification> {
 public:
  // An observer feeding this receiver; with a token, records arrive tagged with it.
  ChangeObserver observer(std::shared_ptr<ObserverToken> token = nullptr) const {
    return ChangeObserver(state_, std::move(token));
  }

  using ReceiverBase::drain;
  // The records alone, without their tags and without the observers' ends.
  std::size_t drain(std::vector<Notification>& out) {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto& v : state_->queue) {
      if (v.ends) continue;
      out.push_back(std::move(v.record));
      ++n;
    }
    state_->queue.clear();
    return n;
  }

 private:
  friend class ChangeObserver;
};

inline bool ChangeObserver::feeds(const NotificationReceiver& receiver) const noexcept {
  return state_ && state_ == receiver.state_;
}

// A channel with one plain observer.
struct NotificationChannel {
  using Sender = ChangeObserver;
  using Receiver = NotificationReceiver;
  static std::pair<ChangeObserver, NotificationReceiver> make() {
    NotificationReceiver receiver;
    ChangeObserver sender = receiver.observer();
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace odstore
