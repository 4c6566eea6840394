// The daemons' shared asynchronous locks, on a pool of threads as in the daemons.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/io_context.hpp>

#include "common/asio/async_rw_lock.hpp"
#include "common/asio/channel.hpp"
#include "pool_runner.hpp"

namespace {

using boost::asio::awaitable;
using unit::still_waiting;

awaitable<void> append(common::AsyncRwLocked<std::vector<std::string>>& entries,
                       std::string entry) {
  auto writable = co_await entries.write();
  writable->push_back(std::move(entry));
}

awaitable<std::vector<std::string>> copy_of(
    common::AsyncRwLocked<std::vector<std::string>>& entries) {
  auto readable = co_await entries.read();
  co_return *readable;
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterGoesBeforeLaterReaders) {
  // One thread: each task runs up to its first wait before the next one starts, so the writer is
  // queued before the late reader asks, however late the thread gets to run them.
  unit::PoolRunner rt(1);
  common::AsyncRwLocked<std::vector<std::string>> entries;

  auto first_reader = rt.run(entries.read());
  auto second_reader = rt.run(entries.read());  // readers share

  auto writer = rt.spawn(append(entries, "writer"));
  EXPECT_TRUE(still_waiting(writer));
  auto late_reader = rt.spawn(copy_of(entries));
  EXPECT_TRUE(still_waiting(late_reader));  // behind the writer, although readers hold the lock

  { auto release = std::move(first_reader); }
  EXPECT_TRUE(still_waiting(writer));
  { auto release = std::move(second_reader); }
  writer.get();
  EXPECT_EQ(late_reader.get(), (std::vector<std::string>{"writer"}));
}

}  // namespace

namespace {

// A send that never waits: it queues while there is room, and refuses a full or closed channel
// without queuing anything.
TEST(Channel, TrySendQueuesOnlyWhenThereIsRoom) {
  boost::asio::io_context io;
  auto [sender, receiver] = common::make_channel<int>(io.get_executor(), 2);
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_FALSE(sender.try_send(3));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_TRUE(sender.try_send(4));
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), 4);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  receiver.close();
  EXPECT_FALSE(sender.try_send(5));
  EXPECT_FALSE(common::Sender<int>().try_send(6));
}

}  // namespace
