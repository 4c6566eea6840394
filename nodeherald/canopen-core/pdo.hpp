// Process data objects on the bus: what a PDO's COB-ID and transmission type mean, and how mapped
// values are packed into the data of a frame and cut out of it again.
//
// Bit order (CiA 301): the data bytes form one bit sequence, byte 0 first and, within a byte,
// bit 0 first. Mapped objects follow each other in that sequence in mapping order, each taking
// as many bits as its mapping entry says; a value shorter than its entry is zero-extended
// (unsigned numbers, Bool, reals, strings) or sign-extended (signed numbers), a longer one gives
// its low bits. A frame holds at most 64 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "canopen-core/frame.hpp"
#include "odstore/types.hpp"

namespace canopen {

// How a PDO's transmission type is served.
enum class TransmissionTypeClass : std::uint8_t {
  SynchronousAcyclic = 0,  // 0
  SynchronousCyclic = 1,   // 1 ... 240
  Reserved = 2,            // 241 ... 251
  RtrOnly = 3,             // 252 ... 253
  Asynchronous = 4,        // 254 ... 255
};

TransmissionTypeClass classify_transmission_type(std::uint8_t type) noexcept;

// Whether an RPDO of this class holds its writes until the next SYNC: types 0 to 240.
constexpr bool applies_at_sync(TransmissionTypeClass served) noexcept {
  return served == TransmissionTypeClass::SynchronousAcyclic ||
         served == TransmissionTypeClass::SynchronousCyclic;
}

// The flag bits of a PDO COB-ID.
namespace cob_id {
inline constexpr std::uint32_t invalid = 0x80000000;   // bit 31: the PDO does not exist
inline constexpr std::uint32_t no_rtr = 0x40000000;    // bit 30: no remote request (ignored)
inline constexpr std::uint32_t extended = 0x20000000;  // bit 29: 29-bit identifier
}  // namespace cob_id

// The identifier a TPDO is sent on: bit 31 clear; with bit 29 the 29-bit identifier of bits
// 0-28, without it the 11-bit identifier of bits 0-28 when below 0x800. Bit 30 is ignored.
// Nothing for any other COB-ID: the TPDO is not sent.
std::optional<CanId> tpdo_identifier(std::uint32_t cob_id) noexcept;

// The 11-bit identifier an RPDO receives on: bits 31 and 29 clear, bits 0-28 below 0x800 (bit
// 30 ignored). Nothing for any other COB-ID: the RPDO never matches a frame.
std::optional<CanBaseId> rpdo_identifier(std::uint32_t cob_id) noexcept;

inline constexpr unsigned kMaxPdoBits = 64;

// The bits of a frame being packed, in the bit order above.
class PdoPacker {
 public:
  // Appends the low `length` bits of `value`, extended as its type asks. False, and nothing
  // appended, when the total would pass 64 bits.
  bool add(const odstore::SubindexValue& value, unsigned length) noexcept;
  // Appends `length` zero bits (an entry that stands for no object); false as add().
  bool add_zeros(unsigned length) noexcept;

  unsigned bits() const noexcept { return bits_; }
  // Bits rounded up to whole bytes, 0 to 8; unused high bits of the last byte are 0.
  std::size_t size() const noexcept { return (bits_ + 7) / 8; }
  // The data bytes (size() of them).
  std::span<const std::uint8_t> data() const noexcept { return {bytes_.data(), size()}; }
  void clear() noexcept { *this = PdoPacker{}; }

 private:
  bool append(std::uint64_t bits, unsigned length) noexcept;

  std::array<std::uint8_t, 8> bytes_{};
  std::uint64_t word_ = 0;
  unsigned bits_ = 0;
};

// The low `length` bits (0 to 64) of `value` as a bit field: signed numbers sign-extended,
// everything else zero-extended past the value's own bytes.
std::uint64_t value_field(const odstore::SubindexValue& value, unsigned length) noexcept;

// One mapped field cut out of a frame: `length` bits, in bit order from bit 0 of byte 0 of
// `bytes`; unused high bits are 0.
struct BitField {
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t size = 0;    // (length + 7) / 8
  std::uint8_t length = 0;  // bits
  std::span<const std::uint8_t> data() const noexcept { return {bytes.data(), size}; }
};

// The `length` bits (at most 64) of `data` that start at bit `offset`; nothing when they reach
// past the end of `data`.
std::optional<BitField> extract_field(std::span<const std::uint8_t> data, unsigned offset,
                                      unsigned length) noexcept;

}  // namespace canopen
