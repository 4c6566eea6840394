/*
 * Runs the TPDO event timers in rounds. Each round reads the cache's event-timer groups and spawns
 * one run_event_timer task per group. The tasks feed the group's position into a channel owned by
 * the round, and the manager loop answers each expiry by sending that group's TPDOs through one
 * TpdoTransmitter while the node is operational. A Timer Cancel signal ends the round: round_over
 * stops the tasks, the channel is closed, and the outer loop reads the groups afresh. The timer
 * tasks and the manager share only that channel and that token.
 */
#include "timer_manager.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"

namespace nodeherald {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr logging::Target kLog("nodeherald::timer_manager");

}  // namespace

// Worked example: last = 130 ms, period = 30 ms, now = 175 ms gives next = 160, which is not after
// now, so next += ((175 - 160) / 30 + 1) * 30 = 30, giving 190. A next equal to now moves one
// whole period on, so the result is always strictly after now.
Clock::time_point next_deadline(Clock::time_point last, std::chrono::milliseconds period,
                                Clock::time_point now) noexcept {
  Clock::time_point next = last + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

asio::awaitable<void> run_event_timer(std::size_t group, std::chrono::milliseconds period,
                                      common::Sender<std::size_t> expiries,
                                      common::CancellationToken round_over) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first expiry comes one period after the task starts, not at once.
  Clock::time_point deadline = Clock::now() + period;
  for (;;) {
    timer.expires_at(deadline);
    // The loser of the race is cancelled; as_tuple keeps a cancelled wait's error as a value
    // instead of an exception.
    const auto woke =
        co_await (round_over.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0) co_return;
    // A false result means the round's channel was closed, so this timer ends with its round.
    const bool queued = co_await expiries.send(group);
    if (!queued) co_return;
    // The next deadline is stepped from the previous deadline rather than from now, so the rate
    // does not drift with wake-up delays.
    deadline = next_deadline(deadline, period, Clock::now());
  }
}

asio::awaitable<void> TimerManager::run(TimerManager manager) {
  const auto executor = co_await asio::this_coro::executor;
  TpdoTransmitter transmitter(manager.context_);
  const SharedCache& cache = manager.context_.cache;
  bool cancel_open = true;
  // Kept across expiries so its storage is reused.
  std::vector<TpdoCopy> due;
  for (;;) {
    // Seen first: a change that reaches the cache after this read raises a fresh signal.
    manager.timer_cancel_.mark_seen();
    std::vector<std::vector<std::uint16_t>> groups;
    std::vector<std::chrono::milliseconds> periods;
    cache->read([&](const CacheStorage& storage) {
      for (const auto& [period, members] : storage.event_timer_groups) {
        // A group with period 0 or no members gets no timer, so group positions count only the
        // groups kept.
        if (period == 0 || members.empty()) continue;
        std::vector<std::uint16_t> numbers;
        for (const EventTimerTpdo& member : members) numbers.push_back(member.number);
        groups.push_back(std::move(numbers));
        periods.emplace_back(period);
      }
    });
    if (kLog.enabled(logging::Level::Info)) {
      std::string text = "Event timers started, periods in ms:";
      for (const auto period : periods) text += " " + std::to_string(period.count());
      if (periods.empty()) text += " none";
      kLog.info(text);
    }
    auto [expiries_sender, expiries] = common::make_channel<std::size_t>(executor, kExpiryCapacity);
    common::CancellationToken round_over;
    for (std::size_t g = 0; g < groups.size(); ++g)
      asio::co_spawn(executor, run_event_timer(g, periods[g], expiries_sender, round_over),
                     asio::detached);
    // Dropping the manager's own sender leaves the timer tasks as the channel's only senders; the
    // check below treats an empty receive as a round without timers.
    expiries_sender = {};

    for (bool round = true; round;) {
      std::optional<std::size_t> expired;
      // A change of the settings goes before expiries already queued: with a backlog, the
      // receive below is ready at once and would win every race against the change.
      if (cancel_open && manager.timer_cancel_.has_changed()) break;
      if (cancel_open) {
        auto event = co_await (expiries.receive() || manager.timer_cancel_.changed());
        if (event.index() == 1) {
          if (std::get<1>(event) == common::WatchOutcome::Closed) {
            // Nobody signals changes any more: this round's timers keep running.
            cancel_open = false;
            continue;
          }
          round = false;
          break;
        }
        expired = std::get<0>(event);
      } else {
        expired = co_await expiries.receive();
      }
      if (!expired) {
        // No timer runs in this round: wait for the next change.
        if (!cancel_open) co_return;
        continue;
      }
      // Guards against a position outside this round's groups.
      if (*expired >= groups.size()) continue;
      const bool operational = co_await is_operational(manager.context_);
      // Expiries while not operational are dropped, not saved for later.
      if (!operational) continue;

      due.clear();
      // COB-ID and mapping are read at the moment of the expiry; number 0, numbers outside the
      // table and empty mappings are skipped.
      cache->read([&](const CacheStorage& storage) {
        for (const std::uint16_t n : groups[*expired]) {
          if (n == 0 || n >= storage.tpdos.size()) continue;
          const TpdoEntry& tpdo = storage.tpdos[n];
          if (tpdo.mapping.empty()) continue;
          due.push_back({tpdo.number, tpdo.cob_id, tpdo.mapping});
        }
      });
      const auto sent = co_await transmitter.transmit(due, TpdoPassKind::EventTimer);
      if (!sent) {
        // A failed transmission ends the whole manager, after stopping this round's timers.
        round_over.cancel();
        co_return;
      }
    }
    round_over.cancel();
    // Closing the channel also ends timers blocked in send on a full channel.
    expiries.close();
  }
}

}  // namespace nodeherald
