// One RS-485/RS-232 line, opened raw and for this process alone, as the byte stream the RTU
// codecs run over. Dropping the port closes the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"
#include "database/records.hpp"
#include "serial_port/byte_stream.hpp"
#include "serial_port/counters.hpp"
#include "serial_port/line_settings.hpp"

namespace regrelay {

class SerialPort final : public ByteStream {
 public:
  // Opens `path` read-write, non-blocking, not as the controlling terminal, and claims it: an
  // advisory lock (which holds for root too) and the terminal's exclusive mode, so that a second
  // opener in this or another process is refused with EBUSY. Then sets raw mode, checks that the
  // terminal kept it (SerialError::settings_not_applied otherwise) and sets the line from
  // `settings` (line_settings(); a baud rate of 0 is refused before the device is touched). The
  // error's message() is what the workers report.
  static common::Result<SerialPort, std::error_code> open(boost::asio::any_io_executor executor,
                                                          const SerialSettings& settings,
                                                          std::string_view path);

  SerialPort(SerialPort&& other) noexcept = default;
  SerialPort& operator=(SerialPort&& other) noexcept;
  ~SerialPort() override;

  // The device path without "/dev/": the prefix of the codecs' log lines.
  const std::string& name() const noexcept { return name_; }
  std::uint32_t baud_rate() const noexcept { return baud_rate_; }
  // Bits of one character on the line: start, data, parity and stop bits.
  std::uint8_t bits_per_char() const noexcept { return bits_per_char_; }

  boost::asio::any_io_executor executor() const override;
  // At most buffer.size() bytes, waiting until there is at least one.
  boost::asio::awaitable<common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buffer) override;
  // Every byte, waiting for the device as needed; SerialError::write_zero when it accepts none.
  boost::asio::awaitable<common::Result<void, std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override;
  // Discards the kernel's input queue. With DEBUG on for this module, the bytes that were
  // already pending are logged first.
  common::Result<void, std::error_code> clear_input() override;

  // The driver's counters, or nothing when the driver keeps none; that failure is logged (as
  // "Failed to read counters of port <port_name>") once per open, since the status cycle asks
  // every second. Callers serialise the calls, as they do every other use of the port.
  std::optional<LineCounters> read_counters(std::string_view port_name);

 private:
  SerialPort(boost::asio::posix::stream_descriptor stream, std::string name,
             const LineSettings& line);
  void close() noexcept;

  boost::asio::any_io_executor executor_;
  boost::asio::posix::stream_descriptor stream_;
  std::string name_;
  std::uint32_t baud_rate_ = 0;
  std::uint8_t bits_per_char_ = 0;
  bool counters_failure_logged_ = false;
};

// Refreshes the five counter fields of a SerialStatus record from the port; on failure the
// record keeps its values.
inline void read_counters(SerialPort& port, std::string_view port_name, StatusRecord& status) {
  if (const auto counters = port.read_counters(port_name)) apply_counters(*counters, status);
}

}  // namespace regrelay
