// What the two serial workers of a port share: taking the port's permit and opening its line,
// and the line counters of "Serial/<name>/Status", which only the holder of the line reports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "database/records.hpp"
#include "error.hpp"
#include "modbus/codec/rtu/timing.hpp"
#include "serial_port/serial_port.hpp"
#include "workers/common/async_mutex.hpp"
#include "workers/common/serial_port_map.hpp"
#include "workers/common/worker.hpp"

namespace regrelay {

// The permit of a port, held until this is dropped.
class PermitHold {
 public:
  explicit PermitHold(SerialPortEntry& entry) : entry_(&entry) {}
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() { entry_->release_permit(); }

 private:
  SerialPortEntry* entry_;
};

// An open line with its timing, and the permit that lets this worker hold it. The line is to be
// closed before the permit goes back.
struct HeldLine {
  std::unique_ptr<PermitHold> permit;
  std::shared_ptr<SerialPort> port;
  modbus::rtu::RtuTiming timing;
};

// The line as the codec's byte stream. The codec owns the line through it; the worker's status
// collection only watches it (a weak reference), so the line closes with the codec however the
// run ends, and a collection after that finds it gone.
class SharedLine final : public ByteStream {
 public:
  explicit SharedLine(std::shared_ptr<SerialPort> port) : port_(std::move(port)) {}
  boost::asio::any_io_executor executor() const override { return port_->executor(); }
  boost::asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    return port_->read_some(buffer);
  }
  boost::asio::awaitable<common::Result<void, std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    return port_->write_all(bytes);
  }
  common::Result<void, std::error_code> clear_input() override { return port_->clear_input(); }

 private:
  std::shared_ptr<SerialPort> port_;
};

// Where the status collection finds the line while a run holds it.
using LineWatch = AsyncLocked<std::weak_ptr<SerialPort>>;

// The state codes of a serial worker that could not take its line.
inline constexpr std::uint8_t kNoSuchPort = 2;
inline constexpr std::uint8_t kPortUnavailable = 3;

// Looks port `name` up, takes its permit without waiting and opens its device with `settings`.
// Fails with "[<name>][<role>] Serial Port does not exist" (state kNoSuchPort), "... Serial Port
// is already in use" or "... Failed to open Serial Port: <error>" (also for settings no line
// timing can be derived from; state kPortUnavailable), the state stored in `status`.
boost::asio::awaitable<common::Result<HeldLine, Error>> take_line(
    WorkerFrame& frame, AsyncLocked<StatusRecord>& status, const SerialPortMap& ports,
    const std::string& name, const SerialSettings& settings, std::string_view role);

// The end of a hold: the line counters are refreshed one last time into `status` and the line
// is forgotten (the caller closes it).
boost::asio::awaitable<void> release_line(AsyncLocked<StatusRecord>& status, LineWatch& port,
                                          std::string_view name);

// The "Serial/<name>/Status" update: the line counters refreshed first while the line is held.
boost::asio::awaitable<StatusUpdate> take_line_update(AsyncLocked<StatusRecord>& status,
                                                      LineWatch& port, std::string_view name);

}  // namespace regrelay
