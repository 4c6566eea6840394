/*
 * Holds the registry taken at load and installs callbacks: each read or write callback is wrapped
 * so that an exception becomes a logged "callback failed" result, then set on its subindex, and a
 * refusal by the object is logged with the key and subindex. set_registry must run before
 * registry() or any installer, since registry() dereferences the slot unchecked. reload_callbacks
 * runs the installers in a fixed order, gating some on the board version and the IIO device
 * directory.
 */
#include "registration.hpp"

#include "common/platform_root.hpp"
#include "families.hpp"
#include "file_io.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::common"};
constexpr logging::Target kReloadLog{"keyhooks::reload"};

// The module-wide slot: written once at load on the main thread, before any callback exists.
odstore::KeyRegistryPtr* g_registry = nullptr;

// A subindex already taken and a missing subindex get their own messages; any other error is
// logged with its name from object_error_name.
void log_refusal(std::string_view what, odstore::ObjectError error, std::string_view key,
                 std::uint8_t s) {
  const auto key_field = logging::field("key", key);
  const auto subindex_field = logging::field("subindex", s);
  switch (error) {
    case odstore::ObjectError::SubindexAlreadyExists:
      kLog.error(
          std::string("Failed to register ") + std::string(what) + ": Callback already registered",
          key_field, subindex_field);
      break;
    case odstore::ObjectError::SubindexDoesNotExist:
      kLog.error(
          std::string("Failed to register ") + std::string(what) + ": Subindex does not exist",
          key_field, subindex_field);
      break;
    default:
      kLog.error(std::string("Failed to register ") + std::string(what) + ": Unexpected error",
                 key_field, subindex_field,
                 logging::field("err", odstore::object_error_name(error)));
  }
}

}  // namespace

void set_registry(odstore::KeyRegistryPtr registry) noexcept {
  // Only the first call whose allocation succeeds keeps its registry; later calls drop theirs. A
  // failed nothrow allocation leaves the slot null, so a later call can still fill it.
  if (!g_registry) g_registry = new (std::nothrow) odstore::KeyRegistryPtr(std::move(registry));
}

odstore::KeyRegistry& registry() noexcept {
  return **g_registry;
}

void register_get_callback(odstore::DictionaryObject& object, std::string_view key, std::uint8_t s,
                           odstore::ReadCallback callback) {
  // Nothing thrown inside a callback may leave it: the object library calls it bare.
  auto guarded = [callback = std::move(
                      callback)]() noexcept -> common::Result<odstore::SubindexValue, std::string> {
    try {
      return callback();
    } catch (...) {
      kLog.error("Read callback failed", logging::field("err", logging::current_exception_text()));
      return common::fail(std::string("callback failed"));
    }
  };
  auto result = object.set_read_callback(s, std::move(guarded), true);
  if (!result) log_refusal("get-callback", result.error(), key, s);
}

void register_set_callback(odstore::DictionaryObject& object, std::string_view key, std::uint8_t s,
                           odstore::WriteCallback callback) {
  auto guarded = [callback = std::move(callback)](
                     odstore::SubindexValue value) noexcept -> common::Result<void, std::string> {
    try {
      return callback(std::move(value));
    } catch (...) {
      kLog.error("Write callback failed", logging::field("err", logging::current_exception_text()));
      return common::fail(std::string("callback failed"));
    }
  };
  auto result = object.set_write_callback(s, std::move(guarded), true);
  if (!result) log_refusal("set-callback", result.error(), key, s);
}

void reload_callbacks() {
  install_device_time();

  // Device time and the network and IO families always install; the description needs a known
  // board version and the IIO directory, the device status only the directory.
  const bool iio_present = path_exists(common::platform_path(kIioDevice));
  if (!board_version_known()) {
    kReloadLog.error("Board version is not known, skipping callback registration");
  } else if (!iio_present) {
    kReloadLog.error("IIO device directory does not exist");
  } else {
    install_description();
  }

  if (!path_exists(common::platform_path(kIioDevice)))
    kReloadLog.error("IIO device directory does not exist");
  else
    install_device_status();

  install_net_stats();
  install_net_settings();
  install_io_modules();
}

}  // namespace keyhooks
