// The derived objects of I/O modules 1 to 8: AI Float Mag (deadband-filtered analogue inputs),
// DI Read Bit and DI Mag (digital inputs by bit, and masked), DO Write Bit (digital outputs by
// bit, readable and writable). They read their module's source objects at each call.
#include <array>

#include "deadband.hpp"
#include "families.hpp"
#include "odstore/client/client.hpp"
#include "registration.hpp"

namespace keyhooks {

namespace {

constexpr logging::Target kLog{"keyhooks::mod"};

using common::fail;
using odstore::SubindexValue;
using ReadResult = common::Result<SubindexValue, std::string>;
using WriteResult = common::Result<void, std::string>;

enum Source : std::uint8_t {
  AiReadFloat,
  AiDeadband,
  AiDeadbandRef,
  DiReadWord,
  DiMask,
  DoWriteWord,
  AiFloatMag,
  DiMag,
  DoWriteBit,
  DiReadBit,
  kSourceCount
};
constexpr std::array<std::string_view, kSourceCount> kObjectNames{
    "AI Read Float", "AI Deadband",  "AI Deadband Ref", "DI Read Word", "DI Mask",
    "DO Write Word", "AI Float Mag", "DI Mag",          "DO Write Bit", "DI Read Bit"};

// "Modules/<n>/<object>", built once.
const std::string& module_key(std::uint8_t n, Source source) {
  static const auto keys = [] {
    std::array<std::array<std::string, kSourceCount>, kModuleCount> k;
    for (unsigned m = 0; m < kModuleCount; ++m)
      for (unsigned o = 0; o < kSourceCount; ++o)
        k[m][o] = "Modules/" + std::to_string(m + 1) + "/" + std::string(kObjectNames[o]);
    return k;
  }();
  return keys[n - 1][source];
}

DeadbandMemory& deadband_memory() {
  static DeadbandMemory memory;
  return memory;
}

std::string refused(std::string_view what, odstore::ObjectError error) {
  std::string text(what);
  text.append(odstore::object_error_name(error));
  return text;
}

std::string lookup_failure(const odstore::DictionaryError& error) {
  return error.kind == odstore::DictionaryErrorKind::DoesNotExist ? "Key does not exist"
                                                                  : "Unexpected failure";
}

// One subindex of a source object, with the access check.
ReadResult read_module_subindex(const std::string& key, std::uint8_t s) {
  auto result = registry().with_object(
      key, [&](odstore::DictionaryObject& object) { return object.get_subindex_value(s, true); });
  if (!result) return fail(lookup_failure(result.error()));
  if (!*result) return fail(refused("Failed to get subindex ", result->error()));
  return std::move(**result);
}

template <class T>
common::Result<T, std::string> read_typed(std::uint8_t n, Source source, std::uint8_t s) {
  auto value = read_module_subindex(module_key(n, source), s);
  if (!value) return fail(std::move(value).error());
  const T* typed = std::get_if<T>(&*value);
  if (!typed) return fail("Unexpected data type for " + std::string(kObjectNames[source]));
  return *typed;
}

ReadResult ai_float_mag(std::uint8_t n, std::uint8_t s) {
  const auto d = read_typed<float>(n, AiReadFloat, s);
  if (!d) return fail(d.error());
  const auto band = read_typed<float>(n, AiDeadband, s);
  if (!band) return fail(band.error());
  const auto ref = read_typed<float>(n, AiDeadbandRef, s);
  if (!ref) return fail(ref.error());
  return SubindexValue(deadband_memory().filter(n, s, *d, *band, *ref));
}

ReadResult word_bit(std::uint8_t n, std::uint8_t s, Source word, const char* invalid) {
  if (s < 1 || s > 10) return fail(std::string(invalid));
  const auto value = read_typed<std::uint16_t>(n, word, 1);
  if (!value) return fail(value.error());
  return SubindexValue(((*value >> (s - 1)) & 1) != 0);
}

ReadResult di_mag(std::uint8_t n) {
  const auto word = read_typed<std::uint16_t>(n, DiReadWord, 1);
  if (!word) return fail(word.error());
  // The ten mask subindices in order, under one lock of the mask object.
  auto mask = registry().with_object(
      module_key(n, DiMask),
      [](odstore::DictionaryObject& object) -> common::Result<std::uint16_t, std::string> {
        std::uint16_t bits = 0;
        for (std::uint8_t i = 1; i <= 10; ++i) {
          auto value = object.get_subindex_value(i, true);
          if (!value) return fail(refused("Failed to get subindex ", value.error()));
          const bool* masked = std::get_if<bool>(&*value);
          if (!masked) return fail("Unexpected data type for " + std::string(kObjectNames[DiMask]));
          if (*masked) bits |= static_cast<std::uint16_t>(1u << (i - 1));
        }
        return bits;
      });
  if (!mask) return fail(lookup_failure(mask.error()));
  if (!*mask) return fail(mask->error());
  return SubindexValue(static_cast<std::uint16_t>(*word & ~**mask));
}

// Sets or clears one bit of DO Write Word subindex 1, reading and writing the word under one
// lock of its object, so that a concurrent write of the word or of another bit is not lost. The
// write replicates through the context of the command or module write that got here, or, on a
// thread of our own, through the main thread's deferred replication.
WriteResult do_write_bit_set(std::uint8_t n, std::uint8_t s, const SubindexValue& value) {
  if (s < 1 || s > 10) return fail(std::string("Invalid subindex for DO Write Bit"));
  const bool* on = std::get_if<bool>(&value);
  if (!on) return fail(std::string("Unexpected data type for DO Write Bit"));
  auto result = registry().with_object(
      module_key(n, DoWriteWord), [&](odstore::DictionaryObject& object) -> WriteResult {
        auto current = object.get_subindex_value(1, true);
        if (!current) return fail(refused("Failed to get subindex ", current.error()));
        const auto* word = std::get_if<std::uint16_t>(&*current);
        if (!word) return fail(std::string("Unexpected data type for DO Write Word"));
        const auto bit = static_cast<std::uint16_t>(1u << (s - 1));
        const auto updated = static_cast<std::uint16_t>(*on ? (*word | bit) : (*word & ~bit));
        auto written = odstore::client::set_subindex_value_and_replicate(
            object, nullptr, 1, SubindexValue(updated), true, true);
        if (!written) return fail(refused("Failed to set subindex ", written.error()));
        return {};
      });
  if (!result) return fail(lookup_failure(result.error()));
  return std::move(*result);
}

template <class F>
void for_each_module(Source source, F&& fn) {
  for (std::uint8_t n = 1; n <= kModuleCount; ++n) {
    const std::string& key = module_key(n, source);
    with_object_to_register(kLog, "key", key,
                            [&](odstore::DictionaryObject& object) { fn(n, key, object); });
  }
}

}  // namespace

void install_io_modules() {
  for_each_module(AiFloatMag, [](std::uint8_t n, const std::string& key, auto& object) {
    for (std::uint8_t s = 1; s <= 8; ++s)
      register_get_callback(object, key, s, [n, s] { return ai_float_mag(n, s); });
  });
  for_each_module(DiMag, [](std::uint8_t n, const std::string& key, auto& object) {
    register_get_callback(object, key, 1, [n] { return di_mag(n); });
  });
  for_each_module(DoWriteBit, [](std::uint8_t n, const std::string& key, auto& object) {
    for (std::uint8_t s = 1; s <= 10; ++s) {
      register_get_callback(object, key, s, [n, s] {
        return word_bit(n, s, DoWriteWord, "Invalid subindex for DO Write Bit");
      });
      register_set_callback(object, key, s,
                            [n, s](SubindexValue v) { return do_write_bit_set(n, s, v); });
    }
  });
  for_each_module(DiReadBit, [](std::uint8_t n, const std::string& key, auto& object) {
    for (std::uint8_t s = 1; s <= 10; ++s)
      register_get_callback(object, key, s, [n, s] {
        return word_bit(n, s, DiReadWord, "Invalid subindex for DI Read Bit");
      });
  });
}

}  // namespace keyhooks
