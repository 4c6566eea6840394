// One command in its RESP wire form, made by hiredis's formatter (binary-safe: every argument
// goes with its length). Formatted on the caller's thread, before the command joins the pipeline.
#pragma once

#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "common/redis/connection.hpp"

namespace redis {

class FormattedCommand {
 public:
  // Fails on an empty command (the server would answer nothing, and the replies after it would
  // be matched to the wrong commands) and when memory runs out.
  static odstore::Result<FormattedCommand, Error> make(std::span<const std::string_view> args);

  std::string_view bytes() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const noexcept;
  };
  FormattedCommand(char* data, std::size_t size) : data_(data), size_(size) {}

  std::unique_ptr<char, Free> data_;
  std::size_t size_;
};

}  // namespace redis
