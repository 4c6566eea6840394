/*
 * Takes and gives back a port's serial line for a worker, and reports the line's counters.
 * take_line finds the port entry; open_held_line then takes its permit, opens the device and
 * derives the RTU timing, bundling all three into a HeldLine, while a failure stores a state code
 * in the status record. release_line and take_line_update both lock the status record before the
 * line watch, and read the counters only while the line is still alive.
 */
#include "workers/serial_line.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "workers/worker_status.hpp"

namespace regrelay {

namespace asio = boost::asio;
using common::fail;

namespace {

asio::awaitable<common::Result<HeldLine, Error>> open_held_line(const std::string& name,
                                                                SerialPortEntry& entry,
                                                                const SerialSettings& settings,
                                                                std::string_view role) {
  if (!entry.try_take_permit())
    co_return fail(Error(fmt::format("[{}][{}] Serial Port is already in use", name, role)));
  // Wrapped at once, so every failure below hands the permit back when `permit` is dropped.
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
  // Members are destroyed in reverse order, so the port goes before the permit.
  co_return HeldLine{std::move(permit), std::make_shared<SerialPort>(std::move(opened).value()),
                     *timing};
}

}  // namespace

asio::awaitable<common::Result<HeldLine, Error>> take_line(
    WorkerFrame& frame, AsyncLocked<StatusRecord>& status, const SerialPortMap& ports,
    const std::string& name, const SerialSettings& settings, std::string_view role) {
  SerialPortEntry* entry = ports.find(name);
  if (entry == nullptr) {
    co_await set_state(frame, status, kNoSuchPort);
    co_return fail(Error(fmt::format("[{}][{}] Serial Port does not exist", name, role)));
  }
  auto opened = co_await open_held_line(name, *entry, settings, role);
  if (!opened) co_await set_state(frame, status, kPortUnavailable);
  co_return opened;
}

asio::awaitable<void> release_line(AsyncLocked<StatusRecord>& status, LineWatch& port,
                                   std::string_view name) {
  auto record = co_await status.lock();
  auto held = co_await port.lock();
  // Skipped when the codec has already closed the line.
  if (const auto line = held->lock()) read_counters(*line, name, *record);
  held->reset();
}

asio::awaitable<StatusUpdate> take_line_update(AsyncLocked<StatusRecord>& status, LineWatch& port,
                                               std::string_view name) {
  auto record = co_await status.lock();
  {
    // Released before take_changes, which needs only the status record.
    auto held = co_await port.lock();
    if (const auto line = held->lock()) read_counters(*line, name, *record);
  }
  co_return record->take_changes();
}

}  // namespace regrelay
