// The text a daemon prints on standard error when its start-up fails.
#pragma once

#include <string>

#include "common/error/error.hpp"

namespace common {

// "Error: " and the message, then, after an empty line, "Caused by:" and the causes: one alone
// indented by four blanks, several numbered from 0 ("    0: "). Lines of a message after its
// first are indented like its first. Ends with a newline.
std::string report(const Error& error);

}  // namespace common
