// The database functions the PLC program calls, with C linkage, exported by name and gathered in
// the DbEntryFunctions table. Each converts its arguments, calls the reader or writer of
// db_access.hpp and reports everything through its DbResultCode: nothing is logged and nothing
// thrown across the C boundary.
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "cyclehost/db_functions.h"
#include "db_access.hpp"
#include "iec.hpp"
#include "text.hpp"

// Exports each marked function with C linkage and default visibility, so it can be found by its
// unmangled name even when other symbols are hidden.
#define CYCLEHOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace cyclehost {
namespace {

using odstore::SubindexValue;

// The object that _setExecTime writes at subindices 2 to 4.
constexpr std::string_view kStatusObject = "User Application/Status";

// Reads a value stored as `Stored` into *value.
template <class Stored, class T>
DbResultCode get_entry(const IEC_STRING& name, std::uint8_t subindex, T* value) noexcept try {
  // A null output pointer fails before the name is parsed.
  if (!value) return DB_OTHER_ERROR;
  IecText text;
  if (!text.parse(name)) return DB_OTHER_ERROR;
  // The stored alternative must be exactly Stored, with no conversion between types. For example,
  // _getDBEntryINT on a value stored as uint16_t gives DB_TYPE_MISMATCH.
  return read_db_value(text.view(), subindex, access_check_for(text.view()),
                       [value](const SubindexValue& stored) {
                         const Stored* v = std::get_if<Stored>(&stored);
                         if (!v) return DB_TYPE_MISMATCH;
                         *value = static_cast<T>(*v);
                         return DB_OK;
                       });
} catch (...) {
  return DB_OTHER_ERROR;
}

DbResultCode get_string(const IEC_STRING& name, std::uint8_t subindex, IEC_STRING* value) noexcept
    try {
  if (!value) return DB_OTHER_ERROR;
  IecText text;
  if (!text.parse(name)) return DB_OTHER_ERROR;
  return read_db_value(text.view(), subindex, access_check_for(text.view()),
                       [value](const SubindexValue& stored) {
                         const std::string* v = std::get_if<std::string>(&stored);
                         if (!v) return DB_TYPE_MISMATCH;
                         text_to_iec_string(*v, *value);
                         return DB_OK;
                       });
} catch (...) {
  return DB_OTHER_ERROR;
}

DbResultCode set_entry(const IEC_STRING& name, std::uint8_t subindex, SubindexValue value) noexcept
    try {
  IecText text;
  if (!text.parse(name)) return DB_OTHER_ERROR;
  // Access checking is chosen from the object name, as for reads.
  return set_db_value(text.view(), subindex, std::move(value), access_check_for(text.view()));
} catch (...) {
  return DB_OTHER_ERROR;
}

// The per-thread buffer of a batch write's values: allocated once per thread, reused after.
std::vector<SubindexValue>& batch_values() {
  // Because it is thread_local, batch writes running on different threads never share one buffer.
  thread_local std::vector<SubindexValue> values;
  return values;
}

// The execution-time window, with the mutex that serialises every update to it.
struct ExecTime {
  std::mutex mutex;
  ExecTimeWindow window;
};

}  // namespace
}  // namespace cyclehost

using cyclehost::get_entry;
using cyclehost::set_entry;
using odstore::SubindexValue;

// Each definition forwards to get_entry with the C type itself as the stored type, so the variant
// must hold exactly that type.
#define CYCLEHOST_DEFINE_GET(suffix, type)                                             \
  CYCLEHOST_EXPORT DbResultCode _getDBEntry##suffix(IEC_STRING name, uint8_t subindex, \
                                                    type* value) {                     \
    return get_entry<type>(name, subindex, value);                                     \
  }
#define CYCLEHOST_DEFINE_SET(suffix, type)                                             \
  CYCLEHOST_EXPORT DbResultCode _setDBEntry##suffix(IEC_STRING name, uint8_t subindex, \
                                                    type value) {                      \
    return set_entry(name, subindex, SubindexValue(value));                            \
  }
// The aliases share the function of their type: one address under two names.
#define CYCLEHOST_ALIAS_GET(other, target, type)                 \
  CYCLEHOST_EXPORT __attribute__((alias("_getDBEntry" #target))) \
  DbResultCode _getDBEntry##other(IEC_STRING name, uint8_t subindex, type* value);
#define CYCLEHOST_ALIAS_SET(other, target, type)                 \
  CYCLEHOST_EXPORT __attribute__((alias("_setDBEntry" #target))) \
  DbResultCode _setDBEntry##other(IEC_STRING name, uint8_t subindex, type value);

// Written out by hand because IEC_BOOL is read from a value stored as bool and converted by
// static_cast.
CYCLEHOST_EXPORT DbResultCode _getDBEntryBOOL(IEC_STRING name, uint8_t subindex, IEC_BOOL* value) {
  return get_entry<bool>(name, subindex, value);
}
// The alias declarations below must follow these definitions in this translation unit, since alias
// refers to a symbol defined here.
CYCLEHOST_DEFINE_GET(SINT, int8_t)
CYCLEHOST_DEFINE_GET(USINT, uint8_t)
CYCLEHOST_DEFINE_GET(INT, int16_t)
CYCLEHOST_DEFINE_GET(UINT, uint16_t)
CYCLEHOST_DEFINE_GET(DINT, int32_t)
CYCLEHOST_DEFINE_GET(UDINT, uint32_t)
CYCLEHOST_DEFINE_GET(LINT, int64_t)
CYCLEHOST_DEFINE_GET(ULINT, uint64_t)
CYCLEHOST_DEFINE_GET(REAL, float)
CYCLEHOST_DEFINE_GET(LREAL, double)
CYCLEHOST_ALIAS_GET(BYTE, USINT, uint8_t)
CYCLEHOST_ALIAS_GET(WORD, UINT, uint16_t)
CYCLEHOST_ALIAS_GET(DWORD, UDINT, uint32_t)
CYCLEHOST_ALIAS_GET(LWORD, ULINT, uint64_t)

CYCLEHOST_EXPORT DbResultCode _setDBEntryBOOL(IEC_STRING name, uint8_t subindex, IEC_BOOL value) {
  // Any nonzero IEC_BOOL is stored as true; for example, 2 becomes true.
  return set_entry(name, subindex, SubindexValue(value != 0));
}
CYCLEHOST_DEFINE_SET(SINT, int8_t)
CYCLEHOST_DEFINE_SET(USINT, uint8_t)
CYCLEHOST_DEFINE_SET(INT, int16_t)
CYCLEHOST_DEFINE_SET(UINT, uint16_t)
CYCLEHOST_DEFINE_SET(DINT, int32_t)
CYCLEHOST_DEFINE_SET(UDINT, uint32_t)
CYCLEHOST_DEFINE_SET(LINT, int64_t)
CYCLEHOST_DEFINE_SET(ULINT, uint64_t)
CYCLEHOST_DEFINE_SET(REAL, float)
CYCLEHOST_DEFINE_SET(LREAL, double)
CYCLEHOST_ALIAS_SET(BYTE, USINT, uint8_t)
CYCLEHOST_ALIAS_SET(WORD, UINT, uint16_t)
CYCLEHOST_ALIAS_SET(DWORD, UDINT, uint32_t)
CYCLEHOST_ALIAS_SET(LWORD, ULINT, uint64_t)

CYCLEHOST_EXPORT DbResultCode _getDBEntrySTRING(IEC_STRING name, uint8_t subindex,
                                                IEC_STRING* value) {
  return cyclehost::get_string(name, subindex, value);
}

CYCLEHOST_EXPORT DbResultCode _setDBEntrySTRING(IEC_STRING name, uint8_t subindex,
                                                IEC_STRING value) {
  // This function has no function-try-block, so it uses an explicit try. A string that
  // iec_string_to_text refuses gives DB_OTHER_ERROR.
  try {
    auto text = cyclehost::iec_string_to_text(value);
    if (!text) return DB_OTHER_ERROR;
    return set_entry(name, subindex, SubindexValue(std::move(*text)));
  } catch (...) {
    return DB_OTHER_ERROR;
  }
}

CYCLEHOST_EXPORT DbResultCode _getDBEntries(IEC_STRING name, const uint8_t* subindices,
                                            uint32_t count, const uint8_t* types, void* values,
                                            DbResultCode* results) {
  // Any null array fails the whole call with no result written. count is taken as the length of
  // subindices, types and results, and as the number of entries in values.
  if (!subindices || !types || !values || !results) return DB_OTHER_ERROR;
  try {
    cyclehost::IecText text;
    if (!text.parse(name)) return DB_OTHER_ERROR;
    // Access checking is decided once for the object and applied to every entry.
    const bool check = cyclehost::access_check_for(text.view());
    cyclehost::BatchOutput out(types, static_cast<unsigned char*>(values), results);
    // One lookup and one object lock for all entries.
    return cyclehost::detail::with_db_object(
        text.view(), [&](const odstore::DictionaryObject& object) {
          // Entries are read in order. A failed read is recorded by out.fail with its
          // read_error_code, and the loop goes on to the next entry.
          for (uint32_t i = 0; i < count; ++i) {
            auto read = object.read_subindex_value(
                subindices[i], check, [&](const SubindexValue& value) { out.put(i, value); });
            if (!read) out.fail(i, cyclehost::read_error_code(read.error()));
          }
          // The lambda reports DB_OK even when entries failed, so per-entry failures appear only
          // in results.
          return DB_OK;
        });
  } catch (...) {
    return DB_OTHER_ERROR;
  }
}

CYCLEHOST_EXPORT DbResultCode _setDBEntries(IEC_STRING name, const uint8_t* subindices,
                                            uint32_t count, const uint8_t* types,
                                            const void* values, DbResultCode* results) {
  if (!subindices || !types || !values || !results) return DB_OTHER_ERROR;
  try {
    // The values are decoded into the per-thread buffer before the name is parsed, and input that
    // cannot be decoded fails the whole call.
    std::vector<SubindexValue>& batch = cyclehost::batch_values();
    if (!cyclehost::read_batch(count, types, static_cast<const unsigned char*>(values), batch))
      return DB_OTHER_ERROR;
    cyclehost::IecText text;
    if (!text.parse(name)) return DB_OTHER_ERROR;
    // subindices and results are passed as spans of count entries, alongside the decoded batch.
    return cyclehost::set_db_values(text.view(), {subindices, count}, batch, {results, count},
                                    cyclehost::access_check_for(text.view()));
  } catch (...) {
    return DB_OTHER_ERROR;
  }
}

CYCLEHOST_EXPORT DbResultCode _setExecTime(double exec_time) {
  try {
    // One window for the whole process, never destroyed: a cycle may still publish at exit.
    static cyclehost::ExecTime* shared = new cyclehost::ExecTime;
    // The lock covers both the window update and the write, so concurrent callers publish their
    // figures in the order they were added.
    std::lock_guard guard(shared->mutex);
    const auto figures = shared->window.add(exec_time);
    // Subindex 2 takes this cycle's time, subindex 3 the window's average and subindex 4 its
    // maximum.
    const std::uint8_t subindices[3] = {2, 3, 4};
    SubindexValue values[3] = {exec_time, figures.average, figures.maximum};
    DbResultCode codes[3] = {};
    const DbResultCode whole = cyclehost::set_db_values(cyclehost::kStatusObject, subindices,
                                                        values, codes, /*check_access=*/false);
    // A failure of the whole write is returned first. Otherwise the first failing subindex,
    // checked in the order 2, 3, 4, is returned.
    if (whole != DB_OK) return whole;
    for (const DbResultCode code : codes)
      if (code != DB_OK) return code;
    return DB_OK;
  } catch (...) {
    return DB_OTHER_ERROR;
  }
}

CYCLEHOST_EXPORT void get_db_entry_functions(DbEntryFunctions* table) {
  // With a null table nothing is filled, and the caller gets no signal.
  if (!table) return;
#define CYCLEHOST_FILL(suffix, type)         \
  table->get_##suffix = _getDBEntry##suffix; \
  table->set_##suffix = _setDBEntry##suffix;
  // Fills a getter and setter pair for every suffix that DB_FUNCTION_LIST names. STRING, the batch
  // calls and the exec-time setter are set by hand below.
  DB_FUNCTION_LIST(CYCLEHOST_FILL)
#undef CYCLEHOST_FILL
  table->get_STRING = _getDBEntrySTRING;
  table->get_entries = _getDBEntries;
  table->set_STRING = _setDBEntrySTRING;
  table->set_entries = _setDBEntries;
  table->set_exec_time = _setExecTime;
}
