/*
 * Gives SerialError values their own std::error_category, named "serial_port". Its message() turns
 * each code into the text the workers report.
 */
#include "serial_port/serial_error.hpp"

#include <string>

namespace regrelay {

namespace {

class SerialCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "serial_port"; }
  std::string message(int value) const override {
    // A value outside the enum, such as 0, falls through the switch to the generic text.
    switch (static_cast<SerialError>(value)) {
      case SerialError::settings_not_applied:
        return "Settings did not apply correctly";
      case SerialError::zero_baud_rate:
        return "Baud rate 0 is not a valid line speed";
      case SerialError::write_zero:
        return "write zero: the device accepted no bytes";
    }
    return "unknown serial port error";
  }
};

}  // namespace

const std::error_category& serial_category() noexcept {
  // A function-local static gives one category object, and error codes compare their categories by
  // identity.
  static const SerialCategory category;
  return category;
}

}  // namespace regrelay
