// The daemon's error is the shared one: a message with the chain of causes beneath it.
#pragma once

#include "common/error/error.hpp"

namespace regrelay {

using Error = common::Error;

}  // namespace regrelay
