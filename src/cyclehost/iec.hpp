// The program's data as the database functions see it: IEC STRINGs, the elementary types with
// their type codes, and the walk over the value buffers of the batch functions. Nothing here
// touches the dictionary; the fuzz targets and unit tests run it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cyclehost/db_functions.h"
#include "odstore/types.hpp"

namespace cyclehost {

static_assert(sizeof(IEC_STRING) == 127);
static_assert(sizeof(DbEntryFunctions) == 35 * sizeof(void (*)()));

// The text of an IEC STRING as a view into it when its bytes are valid UTF-8, else as a copy with
// U+FFFD in place of each invalid part. Empty (failed) when the length byte exceeds the body.
class IecText {
 public:
  bool parse(const IEC_STRING& s);
  std::string_view view() const noexcept { return view_; }

 private:
  std::string_view view_;
  std::string lossy_;
};

// The whole text of an IEC STRING (lossy), or none when its length byte exceeds the body.
std::optional<std::string> iec_string_to_text(const IEC_STRING& s);

// Fills `out` with `text`: at most 126 bytes (cut inside a character if need be), the rest zero.
void text_to_iec_string(std::string_view text, IEC_STRING& out) noexcept;

// Whether the functions check access for the object `name`: every name but those beginning with
// "App".
inline bool access_check_for(std::string_view name) noexcept {
  return !name.starts_with("App");
}

// The slot size of a type code in a batch buffer (4, 8 or 128), or 0 for an unknown code.
std::size_t slot_size(std::uint8_t type_code) noexcept;

// Whether `value` has the variant of `type_code`.
bool value_matches(std::uint8_t type_code, const odstore::SubindexValue& value) noexcept;

// Writes `value` at `slot` in its own size (a STRING as an IEC STRING, 127 bytes).
void store_value(const odstore::SubindexValue& value, unsigned char* slot) noexcept;

// Reads the value of `type_code` at `slot`; none for an unknown code or an IEC STRING whose
// length byte exceeds the body.
std::optional<odstore::SubindexValue> load_value(std::uint8_t type_code, const unsigned char* slot);

// The write side of _getDBEntries: successful values go one after the other from the start of
// the values buffer, each in its slot, while a failed entry takes no room.
class BatchOutput {
 public:
  BatchOutput(const std::uint8_t* types, unsigned char* values, DbResultCode* results) noexcept
      : types_(types), values_(values), results_(results) {}

  // Entry i read `value`: stored at the cursor when it has the entry's type, else a mismatch.
  void put(std::uint32_t i, const odstore::SubindexValue& value) noexcept;
  // Entry i failed with `code`.
  void fail(std::uint32_t i, DbResultCode code) noexcept { results_[i] = code; }
  std::size_t used() const noexcept { return cursor_; }

 private:
  const std::uint8_t* types_;
  unsigned char* values_;
  DbResultCode* results_;
  std::size_t cursor_ = 0;
};

// The read side of _setDBEntries: the values of `count` entries read one slot after the other
// into `out` (replacing its contents); false when a type code is unknown or a STRING too long,
// so that nothing is written.
bool read_batch(std::uint32_t count, const std::uint8_t* types, const unsigned char* values,
                std::vector<odstore::SubindexValue>& out);

}  // namespace cyclehost
