#include "workers/serial_line.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

namespace regrelay {

namespace asio = boost::asio;
using odstore::fail;

asio::awaitable<odstore::Result<HeldLine, Error>> open_held_line(const std::string& name,
                                                                 SerialPortEntry& entry,
                                                                 const SerialSettings& settings,
                                                                 std::string_view role) {
  if (!entry.try_take_permit())
    co_return fail(Error(fmt::format("[{}][{}] Serial Port is already in use", name, role)));
  auto permit = std::make_unique<PermitHold>(entry);
  auto opened = SerialPort::open(co_await asio::this_coro::executor, settings, entry.path());
  if (!opened) {
    co_return fail(Error(fmt::format("[{}][{}] Failed to open Serial Port: {}", name, role,
                                     opened.error().message())));
  }
  const auto timing =
      modbus::rtu::RtuTiming::from_line(opened->baud_rate(), opened->bits_per_char());
  if (!timing) {
    co_return fail(
        Error(fmt::format("[{}][{}] Failed to open Serial Port: no line timing for "
                          "its settings",
                          name, role)));
  }
  co_return HeldLine{std::move(permit), std::make_unique<SerialPort>(std::move(opened).value()),
                     *timing};
}

asio::awaitable<void> release_line(AsyncLocked<StatusRecord>& status,
                                   AsyncLocked<SerialPort*>& port, std::string_view name) {
  auto record = co_await status.lock();
  auto held = co_await port.lock();
  if (*held != nullptr) read_counters(**held, name, *record);
  *held = nullptr;
}

asio::awaitable<StatusUpdate> take_line_update(AsyncLocked<StatusRecord>& status,
                                               AsyncLocked<SerialPort*>& port,
                                               std::string_view name) {
  auto record = co_await status.lock();
  {
    auto held = co_await port.lock();
    if (*held != nullptr) read_counters(**held, name, *record);
  }
  co_return record->take_changes();
}

}  // namespace regrelay
