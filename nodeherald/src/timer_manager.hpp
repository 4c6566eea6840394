// The TPDO event timers of one CAN interface: each TPDO with a nonzero event timer is sent every
// period with the values of that moment, while the node is OPERATIONAL. One timer task runs per
// distinct period; the manager sends the TPDOs of a period when its timer expires, and starts
// all timers anew when an event timer changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/asio/cancellation_token.hpp"
#include "common/asio/channel.hpp"
#include "common/asio/watch_channel.hpp"
#include "pdo.hpp"

namespace nodeherald {

// Room for this many expiries waiting for the manager; a timer waits while it is full.
inline constexpr std::size_t kExpiryCapacity = 2048;

// The next deadline of a fixed-rate timer whose deadline `last` has just passed at `now`: `last`
// plus whole periods, the first one after `now` (deadlines missed while late are skipped).
Clock::time_point next_deadline(Clock::time_point last, std::chrono::milliseconds period,
                                Clock::time_point now) noexcept;

// One timer: every `period`, from one period after its start, puts `group` (the position of
// its group in the round) on `expiries`. Ends when `round_over` fires or the channel is closed.
boost::asio::awaitable<void> run_event_timer(std::size_t group, std::chrono::milliseconds period,
                                             common::Sender<std::size_t> expiries,
                                             common::CancellationToken round_over);

class TimerManager {
 public:
  // `timer_cancel` is raised after a change of an event timer has reached the cache.
  TimerManager(PdoContext context, common::WatchReceiver timer_cancel)
      : context_(std::move(context)), timer_cancel_(std::move(timer_cancel)) {}

  // Runs rounds of timers for as long as the process runs: a round starts one timer per period
  // of the cache's event-timer groups and ends at the next Timer Cancel signal. At an expiry the
  // TPDOs of the group are sent with their COB-ID and mapping as the cache holds them then.
  static boost::asio::awaitable<void> run(TimerManager manager);

 private:
  PdoContext context_;
  common::WatchReceiver timer_cancel_;
};

}  // namespace nodeherald
