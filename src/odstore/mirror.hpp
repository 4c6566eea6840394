// The mirror observer's channel. An object may have one mirror observer beside its change
// observers; it hears the object's accepted writes (those made with the mirror switch) in a record
// of its own, smaller than a notification: the tag the mirror's owner gave the object instead of
// its key, and a number as its type and stored bits instead of a value. Writers build the record
// in its slot of the queue and never wait for the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

namespace odstore {

// One accepted write of one subindex, as the mirror hears it.
struct MirrorRecord {
  MirrorRecord() = default;
  MirrorRecord(std::uint32_t tag, std::uint8_t subindex, std::uint8_t type,
               std::uint64_t bits) noexcept
      : tag(tag), subindex(subindex), type(type), bits(bits) {}
  MirrorRecord(std::uint32_t tag, std::uint8_t subindex, std::string_view text)
      : tag(tag), subindex(subindex), type(kTextType), text(text) {}

  // The value the record carries.
  SubindexValue value() const;
  bool is_text() const noexcept { return type == kTextType; }

  std::uint32_t tag = 0;
  std::uint8_t subindex = 0;
  std::uint8_t type = 0;   // the value's SubindexValue alternative
  std::uint64_t bits = 0;  // a number's stored bits: little-endian bytes, zero above its width
  std::string text;        // a String's value

  static constexpr std::uint8_t kTextType = 11;
  friend bool operator==(const MirrorRecord&, const MirrorRecord&) = default;
};

class MirrorReceiver;

// The sending end, as an object holds it; every record it sends carries its tag.
class MirrorObserver {
 public:
  MirrorObserver() = default;

  void send_number(std::uint8_t s, std::uint8_t type, std::uint64_t bits) const {
    if (state_) detail::push(*state_, tag_, s, type, bits);
  }
  void send_text(std::uint8_t s, std::string_view text) const {
    if (state_) detail::push(*state_, tag_, s, text);
  }
  void send(std::uint8_t s, const SubindexValue& value) const;

 private:
  friend class MirrorReceiver;
  MirrorObserver(std::shared_ptr<detail::QueueState<MirrorRecord>> state, std::uint32_t tag)
      : state_(std::move(state)), tag_(tag) {}

  std::shared_ptr<detail::QueueState<MirrorRecord>> state_;
  std::uint32_t tag_ = 0;
};

class MirrorReceiver : public detail::ReceiverBase<MirrorRecord> {
 public:
  // An observer whose records carry `tag`.
  MirrorObserver observer(std::uint32_t tag) const { return MirrorObserver(state_, tag); }
};

}  // namespace odstore
