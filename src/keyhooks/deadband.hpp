// The deadband filter of the analogue inputs: an input moves the output only when it leaves the
// band of |band x ref| / 100 around the last output. Each channel of each I/O module remembers
// its own last output.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

namespace keyhooks {

// One filter step: the new output for input `d` after the last output `w` (NaN before the first
// step), with deadband `band` in percent of `ref`.
inline float deadband_step(float d, float w, float band, float ref) noexcept {
  if (!std::isfinite(d) || std::isinf(w))
    w = d;
  else if (std::isnan(w))
    w = 0.0f;
  const float half_width = std::fabs(band * ref) / 100.0f;
  // A value on the band's edge keeps the last output.
  return (d < w - half_width || d > w + half_width) ? d : w;
}

inline constexpr unsigned kModuleCount = 8;
inline constexpr unsigned kAnalogueChannels = 8;

// The last output of every (module 1..8, channel 1..8), NaN until its first read.
class DeadbandMemory {
 public:
  DeadbandMemory() { last_.fill(std::numeric_limits<float>::quiet_NaN()); }

  // Runs one step of the channel's filter and remembers its output, in one acquisition so that
  // concurrent reads of one channel each see the other's output.
  float filter(unsigned module, unsigned channel, float d, float band, float ref) noexcept {
    if (module < 1 || module > kModuleCount || channel < 1 || channel > kAnalogueChannels)
      return deadband_step(d, std::numeric_limits<float>::quiet_NaN(), band, ref);
    const std::size_t i = (module - 1) * kAnalogueChannels + (channel - 1);
    std::lock_guard lock(mutex_);
    last_[i] = deadband_step(d, last_[i], band, ref);
    return last_[i];
  }

 private:
  std::mutex mutex_;
  std::array<float, kModuleCount * kAnalogueChannels> last_;
};

}  // namespace keyhooks
