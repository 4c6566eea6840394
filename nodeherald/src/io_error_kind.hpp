// The kind of an operating system error, described in the few words start-up messages put after
// the error's own text ("entity not found", "permission denied").
#pragma once

#include <string_view>
#include <system_error>

namespace nodeherald {

// The description of the error's kind: errno values by their kind, the CAN layer's name checks
// as "invalid input parameter" and "invalid data", anything else "uncategorized error".
std::string_view io_error_kind_description(const std::error_code& error) noexcept;

}  // namespace nodeherald
