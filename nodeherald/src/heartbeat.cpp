#include "heartbeat.hpp"

#include <array>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"

namespace nodeherald {

namespace {

namespace asio = boost::asio;

constexpr logging::Target kLog("nodeherald::heartbeat");

constexpr std::uint16_t kErrorControlBase = 0x700;

canopen::CanFrame error_control_frame(std::uint8_t node_id, std::uint8_t byte) {
  const std::array<std::uint8_t, 1> data{byte};
  // One data byte on an 11-bit identifier: nothing here can be refused.
  return *canopen::CanFrame::make(canopen::CanBaseId::masked(kErrorControlBase + node_id), data);
}

}  // namespace

TxBatch announcement_batch(std::uint8_t node_id) {
  return {error_control_frame(node_id, 0x00), error_control_frame(node_id, 0x7F),
          error_control_frame(node_id, 0x05)};
}

canopen::CanFrame heartbeat_frame(std::uint8_t node_id, std::uint8_t state) {
  return error_control_frame(node_id, state);
}

asio::awaitable<void> HeartbeatProducer::run() const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kHeartbeatPeriod);
    boost::system::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;  // the task was cancelled
    std::uint8_t state = 0;
    {
      const auto guard = co_await nmt_state_->read();
      state = *guard;
    }
    const std::uint8_t node_id = node_id_->load(std::memory_order_relaxed);
    TxBatch batch;
    batch.push_back(heartbeat_frame(node_id, state));
    // Into a local first: GCC 12 miscompiles such a co_await inside an if condition.
    const bool sent = co_await tx_.send(std::move(batch));
    if (!sent) {
      // Nobody takes frames off the channel any more: every later heartbeat would fail alike.
      kLog.error("Internal error occured while sending CAN frames - channel closed.");
      co_return;
    }
  }
}

}  // namespace nodeherald
