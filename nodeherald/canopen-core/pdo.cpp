/*
 * Interprets PDO configuration values and moves mapped values in and out of frame data. COB-IDs
 * become identifiers, transmission types become classes, and PdoPacker accumulates fields low bit
 * first into a 64-bit word whose bytes are the frame data. extract_field cuts a field back out bit
 * by bit.
 */
#include "canopen-core/pdo.hpp"

#include <bit>
#include <type_traits>
#include <variant>

#include "canopen-core/value_bytes.hpp"

namespace canopen {

TransmissionTypeClass classify_transmission_type(std::uint8_t type) noexcept {
  if (type == 0) return TransmissionTypeClass::SynchronousAcyclic;
  if (type <= 240) return TransmissionTypeClass::SynchronousCyclic;
  if (type <= 251) return TransmissionTypeClass::Reserved;
  if (type <= 253) return TransmissionTypeClass::RtrOnly;
  return TransmissionTypeClass::Asynchronous;
}

std::optional<CanId> tpdo_identifier(std::uint32_t value) noexcept {
  // Bit 30 is cleared by the 29-bit mask: 0x40000181 gives base 0x181, and 0x00001000 gives
  // nothing.
  if ((value & cob_id::invalid) != 0) return std::nullopt;
  if ((value & cob_id::extended) != 0) return CanId(CanExtendedId::masked(value));
  const auto base = CanBaseId::make(value & CanExtendedId::max);
  if (!base) return std::nullopt;
  return CanId(*base);
}

std::optional<CanBaseId> rpdo_identifier(std::uint32_t value) noexcept {
  if ((value & (cob_id::invalid | cob_id::extended)) != 0) return std::nullopt;
  return CanBaseId::make(value & CanExtendedId::max);
}

namespace {

constexpr std::uint64_t low_mask(unsigned length) noexcept {
  // A shift by 64 is undefined, so a full-width mask is returned directly.
  return length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
}

}  // namespace

std::uint64_t value_field(const odstore::SubindexValue& value, unsigned length) noexcept {
  if (length == 0) return 0;
  std::array<std::uint8_t, 8> bytes{};
  const std::size_t size = write_value_bytes(value, bytes);
  std::uint64_t raw = 0;
  // The value's bytes are read little-endian into one word.
  for (std::size_t i = 0; i < bytes.size(); ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
  const bool is_signed = std::visit(
      []<class T>(const T&) { return std::is_integral_v<T> && std::is_signed_v<T>; }, value);
  const unsigned width = static_cast<unsigned>(std::min<std::size_t>(size, 8) * 8);
  // Sign extension: an int8 of -2 is byte 0xFE, bit 7 is set, so raw becomes all ones above; a
  // 16-bit entry then yields 0xFFFE.
  if (is_signed && width < 64 && ((raw >> (width - 1)) & 1) != 0) raw |= ~std::uint64_t{0} << width;
  return raw & low_mask(length);
}

bool PdoPacker::append(std::uint64_t bits, unsigned length) noexcept {
  // Written as a subtraction so bits_ + length cannot overflow; bits_ never passes 64.
  if (length > kMaxPdoBits - bits_) return false;
  if (length != 0) {
    // A nonzero length needs bits_ below 64, so the shift stays under 64.
    word_ |= (bits & low_mask(length)) << bits_;
    bits_ += length;
    // All 8 bytes are rewritten from the word each time; unused high bits stay 0.
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      bytes_[i] = static_cast<std::uint8_t>(word_ >> (8 * i));
  }
  return true;
}

bool PdoPacker::add(const odstore::SubindexValue& value, unsigned length) noexcept {
  // Checked before value_field so a refused add does no work and appends nothing.
  if (length > kMaxPdoBits - bits_) return false;
  return append(value_field(value, length), length);
}

bool PdoPacker::add_zeros(unsigned length) noexcept {
  return append(0, length);
}

std::optional<BitField> extract_field(std::span<const std::uint8_t> data, unsigned offset,
                                      unsigned length) noexcept {
  // offset is widened first; offset 60 and length 8 on 8 bytes need bit 68 and give nothing.
  if (length > 64 || std::size_t{offset} + length > data.size() * 8) return std::nullopt;
  BitField field;
  field.length = static_cast<std::uint8_t>(length);
  field.size = static_cast<std::uint8_t>((length + 7) / 8);
  for (unsigned i = 0; i < length; ++i) {
    const unsigned from = offset + i;
    // Bits are copied one at a time: offset 4, length 4 from byte 0xA5 gives field byte 0x0A.
    if (((data[from / 8] >> (from % 8)) & 1) != 0)
      field.bytes[i / 8] = static_cast<std::uint8_t>(field.bytes[i / 8] | (1u << (i % 8)));
  }
  return field;
}

}  // namespace canopen
