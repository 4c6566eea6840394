// The watch channel: sends that coalesce, each receiver's own seen mark, the close, cancelled
// waits, and wake-ups that are never lost between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/watch_channel.hpp"
#include "pool_runner.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::WatchOutcome;
using common::WatchReceiver;

TEST(WatchChannel, SendsBeforeALookCountAsOneChange) {
  unit::PoolRunner rt;
  auto sender = common::make_watch_channel();
  auto receiver = sender.subscribe();
  // A new receiver starts having seen the current state, so nothing is pending before the first
  // send.
  EXPECT_FALSE(receiver.has_changed());

  sender.send();
  sender.send();
  sender.send();
  // The three sends before this look come back as a single change, and the look marks it seen.
  EXPECT_EQ(rt.run(receiver.changed()), WatchOutcome::Changed);  // at once
  auto next = rt.spawn(receiver.changed());
  EXPECT_TRUE(unit::still_waiting(next));  // the three were one
  sender.send();
  EXPECT_EQ(next.get(), WatchOutcome::Changed);
}

TEST(WatchChannel, EachReceiverHasItsOwnSeenMark) {
  unit::PoolRunner rt;
  auto sender = common::make_watch_channel();
  auto first = sender.subscribe();
  // Copied before the send, so this copy keeps the old seen mark.
  const auto copy_before = first;
  sender.send();
  // Subscribed after the send, so it starts with that change already seen.
  const auto subscribed_after = sender.subscribe();

  EXPECT_EQ(rt.run(first.changed()), WatchOutcome::Changed);
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(copy_before.has_changed());  // seeing it in one receiver leaves the others alone
  EXPECT_FALSE(subscribed_after.has_changed());
  const auto copy_after = first;  // a copy starts with what its original has seen
  EXPECT_FALSE(copy_after.has_changed());

  auto unseen = copy_before;
  // Marking the copy seen leaves the receiver it was copied from unchanged.
  unseen.mark_seen();
  EXPECT_FALSE(unseen.has_changed());
  EXPECT_TRUE(copy_before.has_changed());
}

TEST(WatchChannel, AGoneSenderClosesAfterTheUnseenChange) {
  unit::PoolRunner rt;
  std::optional<common::WatchSender> sender(common::make_watch_channel());
  auto pending = sender->subscribe();
  auto waiting_receiver = sender->subscribe();
  sender->send();
  // Takes the one change, so this receiver has nothing unseen when the sender goes.
  EXPECT_EQ(rt.run(waiting_receiver.changed()), WatchOutcome::Changed);
  auto waiting = rt.spawn(waiting_receiver.changed());
  EXPECT_TRUE(unit::still_waiting(waiting));

  sender.reset();
  // Dropping the only sender ends the pending wait with Closed.
  EXPECT_EQ(waiting.get(), WatchOutcome::Closed);
  // A receiver with an unseen change still gets Changed once before Closed.
  EXPECT_EQ(rt.run(pending.changed()), WatchOutcome::Changed);
  EXPECT_EQ(rt.run(pending.changed()), WatchOutcome::Closed);
  // A default receiver belongs to no sender and reports Closed at once.
  EXPECT_EQ(rt.run(WatchReceiver().changed()), WatchOutcome::Closed);
}

TEST(WatchChannel, ACancelledWaitMarksNothingSeen) {
  unit::PoolRunner rt;
  auto sender = common::make_watch_channel();
  auto receiver = sender.subscribe();
  // The wait gives up after 20 ms with nullopt; the send after it is still reported, so the
  // cancelled wait marked nothing seen.
  EXPECT_EQ(rt.run(unit::within(20ms, receiver.changed())), std::nullopt);
  sender.send();
  EXPECT_EQ(rt.run(unit::within(5s, receiver.changed())), WatchOutcome::Changed);

  auto dropped = std::make_unique<WatchReceiver>(sender.subscribe());
  auto waiting = rt.spawn(dropped->changed());
  EXPECT_TRUE(unit::still_waiting(waiting));
  // Destroying a receiver while its wait is pending makes the waiting task end with a
  // system_error.
  dropped.reset();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
}

// Rounds of one send each: a send from another thread must wake every waiting receiver, or the
// round never ends.
awaitable<int> count_changes(WatchReceiver receiver, std::atomic<int>& acknowledged) {
  // Counts changes until the wait gives anything but Changed, such as Closed once the sender is
  // gone.
  int changes = 0;
  while (co_await receiver.changed() == WatchOutcome::Changed) {
    ++changes;
    ++acknowledged;
  }
  co_return changes;
}

TEST(WatchChannel, EverySendFromAnotherThreadWakesEveryWaitingReceiver) {
  constexpr int kReceivers = 4;
  constexpr int kRounds = 300;
  unit::PoolRunner rt;
  auto sender = common::make_watch_channel();
  std::atomic<int> acknowledged{0};
  std::vector<std::future<int>> counts;
  for (int r = 0; r < kReceivers; ++r) {
    counts.push_back(rt.spawn(count_changes(sender.subscribe(), acknowledged)));
  }

  std::thread sending([&] {
    for (int round = 1; round <= kRounds; ++round) {
      sender.send();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // The next send waits until every receiver has acknowledged this one, so sends never
      // coalesce and each receiver must count exactly kRounds.
      while (acknowledged.load() < round * kReceivers) {
        // Giving up leaves the counts short of kRounds, which the checks below report.
        if (std::chrono::steady_clock::now() > deadline) return;  // a lost wake-up
        std::this_thread::yield();
      }
    }
  });
  sending.join();
  { auto gone = std::move(sender); }
  for (auto& count : counts) {
    ASSERT_EQ(count.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(count.get(), kRounds);
  }
}

}  // namespace
