// "Device/Device Time": every read takes the clock again; the two setters set the system clock.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "families.hpp"
#include "registration.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::device_time"};
constexpr std::string_view kKey = "Device/Device Time";

using common::fail;
using odstore::SubindexValue;
using ReadResult = common::Result<SubindexValue, std::string>;
using WriteResult = common::Result<void, std::string>;

// The result of clock_gettime is not checked; the zeroed timespec gives 0 if it fails.
timespec now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The local calendar fields of this instant, in the offset the system gives for it.
common::Result<std::tm, std::string> local_now() {
  const std::time_t seconds = now().tv_sec;
  std::tm local{};
  // localtime_r applies the system's time zone rules, daylight saving included, for this instant.
  if (!localtime_r(&seconds, &local)) return fail(std::string(std::strerror(errno)));
  return local;
}

template <class T>
ReadResult local_field(T (*pick)(const std::tm&)) {
  auto local = local_now();
  if (!local) return fail(std::move(local).error());
  return SubindexValue(pick(*local));
}

std::string errno_name(int error) {
  // strerrorname_np gives the constant's name, such as EPERM, and null for an unknown number,
  // which then shows as digits.
  const char* name = strerrorname_np(error);
  return name ? name : std::to_string(error);
}

// Sets the clock to (seconds, nanoseconds); `what` names the setter in its messages.
WriteResult set_clock(std::string_view what, std::int64_t seconds, long nanoseconds) {
  // The device's clock setter takes the seconds as a signed 32-bit number.
  if (seconds < INT32_MIN || seconds > INT32_MAX)
    return fail(std::string(what) + " is out of range (seconds: " + std::to_string(seconds) + ")");
  // Setting the realtime clock needs the CAP_SYS_TIME capability; without it clock_settime fails
  // with EPERM, reported by name.
  const timespec ts{static_cast<std::time_t>(seconds), nanoseconds};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0)
    return fail("Failed to set " + std::string(what) + " (err: " + errno_name(errno) + ")");
  return {};
}

WriteResult set_unix_time(const SubindexValue& value) {
  // Only an Int64 value is accepted; any other alternative is rejected with its debug text.
  const auto* seconds = std::get_if<std::int64_t>(&value);
  if (!seconds)
    return fail("UnixTime must have Int64 type (value: " + odstore::debug_string(value) + ")");
  return set_clock("UnixTime", *seconds, 0);
}

WriteResult set_uc_unix_time(const SubindexValue& value) {
  const auto* micros = std::get_if<std::int64_t>(&value);
  if (!micros)
    return fail("UC UnixTime must have Int64 type (value: " + odstore::debug_string(value) + ")");
  const std::int64_t seconds = *micros / 1000000;
  // The remainder after the whole seconds becomes nanoseconds: 1,700,000,000,123,456 µs gives
  // 1,700,000,000 s and 123,456,000 ns.
  const long nanoseconds = static_cast<long>((*micros - seconds * 1000000) * 1000);
  return set_clock("UC UnixTime", seconds, nanoseconds);
}

}  // namespace

void install_device_time() {
  with_object_to_register(kLog, "key", kKey, [](odstore::DictionaryObject& object) {
    const auto get = [&](std::uint8_t s, odstore::ReadCallback cb) {
      register_get_callback(object, kKey, s, std::move(cb));
    };
    get(1, [] { return ReadResult(SubindexValue(std::int64_t{now().tv_sec})); });
    get(2, [] {
      // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar numbers.
      return local_field<std::uint16_t>(
          [](const std::tm& t) { return static_cast<std::uint16_t>(t.tm_year + 1900); });
    });
    get(3, [] {
      return local_field<std::uint8_t>(
          [](const std::tm& t) { return static_cast<std::uint8_t>(t.tm_mon + 1); });
    });
    get(4, [] {
      return local_field<std::uint8_t>(
          [](const std::tm& t) { return static_cast<std::uint8_t>(t.tm_mday); });
    });
    get(5, [] {
      // tm_wday counts from Sunday as 0.
      return local_field<std::uint8_t>(
          [](const std::tm& t) { return static_cast<std::uint8_t>(t.tm_wday); });
    });
    get(6, [] {
      return local_field<std::uint8_t>(
          [](const std::tm& t) { return static_cast<std::uint8_t>(t.tm_hour); });
    });
    get(7, [] {
      return local_field<std::uint8_t>(
          [](const std::tm& t) { return static_cast<std::uint8_t>(t.tm_min); });
    });
    get(8, [] {
      // A leap second shows as the last second of its minute.
      return local_field<std::uint8_t>([](const std::tm& t) {
        return static_cast<std::uint8_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
      });
    });
    get(11, [] { return ReadResult(SubindexValue(static_cast<std::uint32_t>(now().tv_nsec))); });
    get(12, [] {
      const timespec ts = now();
      // Microseconds since the epoch, the same unit that subindex 12's setter takes.
      return ReadResult(SubindexValue(std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000));
    });
    // Only subindices 1 (seconds) and 12 (microseconds) are writable, and both change the system
    // clock for the whole device.
    register_set_callback(object, kKey, 1, [](SubindexValue v) { return set_unix_time(v); });
    register_set_callback(object, kKey, 12, [](SubindexValue v) { return set_uc_unix_time(v); });
  });
}

}  // namespace keyhooks
