// The receive buffer of the RTU server: a fixed 4096 bytes, the unconsumed bytes being
// data[start..end]. Reads go into data[end..4096]; consumed frames advance start, and whenever
// start reaches end both return to 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace modbus::rtu {

class ByteBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;

  std::span<const std::uint8_t> unconsumed() const noexcept {
    return std::span(data_).subspan(start_, end_ - start_);
  }
  std::size_t size() const noexcept { return end_ - start_; }
  bool empty() const noexcept { return start_ == end_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }

  // The room a read may fill; commit() then adds what it delivered.
  std::span<std::uint8_t> free_space() noexcept { return std::span(data_).subspan(end_); }
  void commit(std::size_t count) noexcept { end_ += count; }

  void consume(std::size_t count) noexcept {
    start_ += count;
    if (start_ >= end_) clear();
  }
  void clear() noexcept { start_ = end_ = 0; }
  // Moves the unconsumed bytes to the front.
  void compact() noexcept {
    if (start_ == 0) return;
    std::memmove(data_.data(), data_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

 private:
  std::array<std::uint8_t, kCapacity> data_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace modbus::rtu
