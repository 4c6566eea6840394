// The broadcast channel: fan-out in order, lag and resumption, the close after the last sender,
// cancelled receives, and senders on several threads with receivers on a pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio/broadcast_channel.hpp"
#include "pool_runner.hpp"

namespace common {
void PrintTo(const Lagged& lagged, std::ostream* out) {
  *out << "Lagged{" << lagged.count << "}";
}
void PrintTo(const Closed&, std::ostream* out) {
  *out << "Closed";
}
}  // namespace common

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::BroadcastOutcome;
using common::BroadcastReceiver;
using common::Closed;
using common::Lagged;
using Outcome = BroadcastOutcome<int>;

Outcome message(int value) {
  return Outcome(std::in_place_index<0>, value);
}

// Everything the receiver can take without waiting.
template <class T>
std::vector<BroadcastOutcome<T>> drain(BroadcastReceiver<T>& receiver) {
  std::vector<BroadcastOutcome<T>> taken;
  while (auto outcome = receiver.try_receive()) {
    const bool closed = std::holds_alternative<Closed>(*outcome);
    taken.push_back(std::move(*outcome));
    if (closed) break;
  }
  return taken;
}

awaitable<Outcome> receive(BroadcastReceiver<int>& receiver) {
  return receiver.receive();
}

TEST(BroadcastChannel, EveryReceiverGetsEveryMessageSentAfterItSubscribed) {
  unit::PoolRunner rt;
  auto sender = common::make_broadcast_channel<int>(8);
  EXPECT_EQ(sender.send(0), 0u);  // nobody listens: dropped

  auto early = sender.subscribe();
  auto second = sender.subscribe();
  EXPECT_EQ(sender.send(1), 2u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 3u);
  sender.send(2);
  sender.send(3);

  EXPECT_EQ(rt.run(receive(early)), message(1));  // the awaitable and the immediate forms agree
  EXPECT_EQ(drain(early), (std::vector{message(2), message(3)}));
  EXPECT_EQ(drain(second), (std::vector{message(1), message(2), message(3)}));
  EXPECT_EQ(drain(late), (std::vector{message(2), message(3)}));

  // A waiting receiver wakes up for the next message.
  auto waiting = rt.spawn(receive(early));
  EXPECT_TRUE(unit::still_waiting(waiting));
  sender.send(4);
  EXPECT_EQ(waiting.get(), message(4));
}

TEST(BroadcastChannel, ALaggingReceiverLearnsHowManyItLostAndResumesAtTheOldestHeld) {
  auto sender = common::make_broadcast_channel<int>(4);
  auto slow = sender.subscribe();
  auto quick = sender.subscribe();

  std::vector<Outcome> quick_took;
  for (int i = 0; i < 10; ++i) {
    sender.send(i);
    for (auto& outcome : drain(quick)) quick_took.push_back(outcome);
  }
  EXPECT_EQ(quick_took.size(), 10u);  // a receiver that keeps up loses nothing
  EXPECT_EQ(drain(slow),
            (std::vector{Outcome(Lagged{6}), message(6), message(7), message(8), message(9)}));

  // It is back in step: the next message comes next, without a new lag.
  sender.send(10);
  EXPECT_EQ(drain(slow), (std::vector{message(10)}));
}

TEST(BroadcastChannel, ReceiversGetWhatIsLeftThenClosedOnceTheLastSenderIsGone) {
  unit::PoolRunner rt;
  std::optional<common::BroadcastSender<int>> first(common::make_broadcast_channel<int>(4));
  std::optional<common::BroadcastSender<int>> second(*first);
  auto holding = first->subscribe();
  auto waiting_receiver = first->subscribe();
  first->send(1);
  second->send(2);
  EXPECT_EQ(drain(waiting_receiver), (std::vector{message(1), message(2)}));
  auto waiting = rt.spawn(receive(waiting_receiver));

  first.reset();
  EXPECT_TRUE(unit::still_waiting(waiting));  // a sender is left
  second.reset();
  EXPECT_EQ(waiting.get(), Outcome(Closed{}));
  EXPECT_EQ(drain(holding), (std::vector{message(1), message(2), Outcome(Closed{})}));
  EXPECT_EQ(rt.run(receive(holding)), Outcome(Closed{}));  // and so on
}

TEST(BroadcastChannel, ACancelledReceiveTakesNothing) {
  unit::PoolRunner rt;
  auto sender = common::make_broadcast_channel<int>(4);
  auto receiver = sender.subscribe();

  EXPECT_EQ(rt.run(unit::within(20ms, receiver.receive())), std::nullopt);
  sender.send(7);
  EXPECT_EQ(rt.run(unit::within(5s, receiver.receive())), message(7));

  // A receiver dropped while its receive waits ends that receive.
  auto dropped = std::make_unique<BroadcastReceiver<int>>(sender.subscribe());
  auto waiting = rt.spawn(dropped->receive());
  EXPECT_TRUE(unit::still_waiting(waiting));
  dropped.reset();
  EXPECT_THROW(waiting.get(), boost::system::system_error);
}

TEST(BroadcastChannel, AMessageIsReleasedOnceEveryReceiverHasTakenItOrLeft) {
  auto sender = common::make_broadcast_channel<std::shared_ptr<int>>(4);
  auto first = sender.subscribe();
  auto second = std::make_optional(sender.subscribe());
  const auto payload = std::make_shared<int>(1);
  sender.send(payload);
  EXPECT_EQ(payload.use_count(), 2);

  EXPECT_EQ(drain(first).size(), 1u);
  EXPECT_EQ(payload.use_count(), 2);  // the second receiver has yet to take it
  second.reset();
  EXPECT_EQ(payload.use_count(), 1);
}

// Sender threads tag their messages; receivers on a pool check the order of each sender's
// messages and that every message was taken or counted as lost.
struct Tagged {
  int sender;
  int sequence;
};

struct Tally {
  std::uint64_t taken = 0;
  std::uint64_t lost = 0;
  bool in_order = true;
  std::vector<std::pair<int, int>> order;  // kept while nothing is lost
};

awaitable<Tally> tally(BroadcastReceiver<Tagged> receiver, int senders) {
  Tally tally;
  std::vector<int> last(senders, -1);
  for (;;) {
    const auto outcome = co_await receiver.receive();
    if (std::holds_alternative<Closed>(outcome)) co_return tally;
    if (const auto* lagged = std::get_if<Lagged>(&outcome)) {
      tally.lost += lagged->count;
      continue;
    }
    const Tagged& tagged = std::get<Tagged>(outcome);
    ++tally.taken;
    if (tagged.sequence <= last[tagged.sender]) tally.in_order = false;
    last[tagged.sender] = tagged.sequence;
    tally.order.emplace_back(tagged.sender, tagged.sequence);
  }
}

TEST(BroadcastChannel, SendersOnSeveralThreadsReachEveryReceiverInOneOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  constexpr std::uint64_t kTotal = kSenders * kEach;
  for (const std::size_t capacity : {std::size_t{kTotal}, std::size_t{16}}) {
    SCOPED_TRACE(capacity);
    unit::PoolRunner rt;
    auto sender = common::make_broadcast_channel<Tagged>(capacity);
    std::vector<std::future<Tally>> tallies;
    for (int r = 0; r < 3; ++r) tallies.push_back(rt.spawn(tally(sender.subscribe(), kSenders)));

    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([s, own = sender] {
        for (int i = 0; i < kEach; ++i) own.send({s, i});
      });
    }
    for (auto& thread : threads) thread.join();
    { auto last = std::move(sender); }

    std::vector<Tally> results;
    for (auto& t : tallies) {
      ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
      results.push_back(t.get());
    }
    for (const Tally& t : results) {
      EXPECT_TRUE(t.in_order);
      EXPECT_EQ(t.taken + t.lost, kTotal);
      if (capacity >= kTotal) {
        EXPECT_EQ(t.lost, 0u);
        EXPECT_EQ(t.order, results.front().order);  // one order for everybody
      }
    }
  }
}

}  // namespace
