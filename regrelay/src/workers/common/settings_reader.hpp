// The typed reading of a settings object's values by position, as the workers read their
// settings.
#pragma once

#include <cstddef>
#include <variant>

#include "database/command_client.hpp"

namespace regrelay {

// Reads the settings values of one object by position, each of the type its field has. The
// first value that is missing or of another type makes the whole record fail.
class SettingsReader {
 public:
  explicit SettingsReader(const database::Values& values) : values_(values) {}

  template <class T>
  SettingsReader& operator()(T& field) {
    const auto* value = position_ < values_.size() ? std::get_if<T>(&values_[position_]) : nullptr;
    ++position_;
    if (value == nullptr)
      ok_ = false;
    else if (ok_)
      field = *value;
    return *this;
  }
  bool ok() const noexcept { return ok_; }

 private:
  const database::Values& values_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace regrelay
