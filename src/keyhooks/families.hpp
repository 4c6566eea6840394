// The families of callbacks, each installed by one step of reload_callbacks.
#pragma once

#include <string>
#include <string_view>

namespace keyhooks {

// "Device/Device Time": clock reads and the two clock setters.
void install_device_time();

// Detects the board once (adjusting the boot configuration); false when its version is not
// known.
bool board_version_known();
// "Device/Description" and "Device/Module List".
void install_description();

// "Device/Device Status".
void install_device_status();

// The Ethernet status objects of those of lan1, lan2 and usb0 that exist.
void install_net_stats();

// Both Ethernet settings objects, when both .network files exist.
void install_net_settings();

// AI Float Mag, DI Mag, DO Write Bit and DI Read Bit of modules 1 to 8.
void install_io_modules();

// Where the IIO ADC channels live (the plain path; open it through common::platform_path).
inline constexpr std::string_view kIioDevice = "/sys/bus/iio/devices/iio:device0";

}  // namespace keyhooks
