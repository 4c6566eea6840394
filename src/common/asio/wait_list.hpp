// How a receiver of the broadcast and watch channels waits: its coroutine parks in the channel's
// list of waiters until a send or the close wakes it, or until its cancellation slot fires. The
// waiter lives in the receiver's own state and the list is intrusive, so parking allocates
// nothing but the type-erased continuation. Every field is touched under the channel's mutex,
// except by the wake-up of a waiter already taken out of the list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/async_waiter.hpp"

namespace common::detail {

struct ParkedWait {
  // The continuation of the parked coroutine, until it is woken.
  std::unique_ptr<AsyncWaiter> waiter;
  ParkedWait* prev = nullptr;
  ParkedWait* next = nullptr;
  // In the channel's list: nobody has taken it out to wake it yet.
  bool listed = false;
  // Counts the parks, so that a cancellation handler left in a slot by an earlier park does
  // nothing.
  std::uint64_t park = 0;
  // Woken by cancellation (or by the end of its receiver) rather than by the channel.
  bool aborted = false;
};

// Waiters taken out of a list under the mutex. They are woken, each on its own executor, when
// this goes out of scope: declare it before the lock, so that happens after the unlock.
class WokenWaiters {
 public:
  WokenWaiters() = default;
  WokenWaiters(const WokenWaiters&) = delete;
  WokenWaiters& operator=(const WokenWaiters&) = delete;
  ~WokenWaiters() {
    for (ParkedWait* wait = head_; wait != nullptr;) {
      // Read before the resume: the coroutine may park again at once on another thread.
      ParkedWait* const next = wait->next;
      const std::unique_ptr<AsyncWaiter> waiter = std::move(wait->waiter);
      waiter->resume();
      wait = next;
    }
  }

 private:
  friend class WaitList;
  ParkedWait* head_ = nullptr;
};

class WaitList {
 public:
  void push(ParkedWait& wait) noexcept {
    wait.listed = true;
    wait.prev = nullptr;
    wait.next = head_;
    if (head_ != nullptr) head_->prev = &wait;
    head_ = &wait;
  }

  // Takes one waiter out, to be woken by `woken`.
  void take(ParkedWait& wait, WokenWaiters& woken) noexcept {
    if (wait.prev != nullptr) {
      wait.prev->next = wait.next;
    } else {
      head_ = wait.next;
    }
    if (wait.next != nullptr) wait.next->prev = wait.prev;
    wait.listed = false;
    wait.prev = nullptr;
    wait.next = std::exchange(woken.head_, &wait);
  }

  // Takes every waiter out, to be woken by `woken` (which holds no other waiter).
  void take_all(WokenWaiters& woken) noexcept {
    for (ParkedWait* wait = head_; wait != nullptr; wait = wait->next) wait->listed = false;
    woken.head_ = std::exchange(head_, nullptr);
  }

 private:
  ParkedWait* head_ = nullptr;
};

// The handler a parked coroutine leaves in its cancellation slot: takes the waiter out of the
// list and wakes it as aborted, unless the channel has taken it out first.
struct ParkCanceller {
  // Keeps the mutex, the list and the waiter alive for as long as the handler may run.
  std::shared_ptr<const void> keep;
  std::mutex* mutex;
  WaitList* list;
  ParkedWait* wait;
  std::uint64_t park;

  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    WokenWaiters woken;
    std::lock_guard lock(*mutex);
    if (!wait->listed || wait->park != park) return;
    wait->aborted = true;
    list->take(*wait, woken);
  }
};

// Parks the calling coroutine in `list` until the channel wakes it, unless `ready()` (asked under
// `mutex`) says there is something to take already. Throws operation_aborted when the caller is
// cancelled before it runs again. `keep` owns `mutex`, `list` and `wait`.
template <class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<const void> keep, std::mutex& mutex,
                                  WaitList& list, ParkedWait& wait, Ready ready) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Drops a handler an earlier operation left, before the mutex is taken.
        if (slot.is_connected()) slot.clear();
        std::unique_lock lock(mutex);
        wait.aborted = false;
        if (ready()) {
          lock.unlock();
          make_async_waiter(std::move(handler))->resume();
          return;
        }
        wait.waiter = make_async_waiter(std::move(handler));
        ++wait.park;
        list.push(wait);
        // Installed under the mutex: nothing can wake the coroutine (and let it use the slot
        // again) before this is done.
        if (slot.is_connected()) {
          slot.template emplace<ParkCanceller>(
              ParkCanceller{std::move(keep), &mutex, &list, &wait, wait.park});
        }
      },
      asio::use_awaitable);
  if (wait.aborted) throw boost::system::system_error(asio::error::operation_aborted);
  // Cancelled after the channel woke us but before we ran: give up before taking anything, so
  // that an operator such as || that drops our result loses nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace common::detail
