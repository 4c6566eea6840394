/* The database functions a PLC program calls to read and write dictionary objects and to publish
 * its cycle time. libcyclehost exports them by name and hands the program the same functions as
 * a table: argv[0] of startPLC(1, argv) points at a DbEntryFunctions.
 *
 * Every function returns a DbResultCode. An object is named by an IEC STRING: a length byte (at
 * most 126) and 126 body bytes, of which the first `length` are the name. A name beginning with
 * "App" is read and written without the access check; every other name with it. */
#ifndef CYCLEHOST_DB_FUNCTIONS_H
#define CYCLEHOST_DB_FUNCTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DbResultCode;

#define DB_OK 0u
#define DB_WRITE_ONLY 0x06010001u
#define DB_READ_ONLY 0x06010002u
#define DB_TYPE_MISMATCH 0x06020002u
#define DB_NO_OBJECT 0x06030001u
#define DB_NO_SUBINDEX 0x06030002u
#define DB_OTHER_ERROR 0x06111111u

#define IEC_STRING_BODY 126

typedef struct {
  uint8_t length;
  char body[IEC_STRING_BODY];
} IEC_STRING;

/* One byte; any nonzero value is true. */
typedef uint8_t IEC_BOOL;

/* Type codes of the batch functions, and the size of each value's slot in a batch buffer. */
#define DB_TYPE_BOOL 1
#define DB_TYPE_SINT 2
#define DB_TYPE_INT 3
#define DB_TYPE_DINT 4
#define DB_TYPE_USINT 5
#define DB_TYPE_UINT 6
#define DB_TYPE_UDINT 7
#define DB_TYPE_REAL 8
#define DB_TYPE_STRING 9
#define DB_TYPE_LREAL 0x11
#define DB_TYPE_LINT 0x15
#define DB_TYPE_ULINT 0x1B

#define DB_FUNCTION_LIST(X) \
  X(BOOL, IEC_BOOL)         \
  X(SINT, int8_t)           \
  X(USINT, uint8_t)         \
  X(INT, int16_t)           \
  X(UINT, uint16_t)         \
  X(DINT, int32_t)          \
  X(UDINT, uint32_t)        \
  X(LINT, int64_t)          \
  X(ULINT, uint64_t)        \
  X(REAL, float)            \
  X(LREAL, double)          \
  X(BYTE, uint8_t)          \
  X(WORD, uint16_t)         \
  X(DWORD, uint32_t)        \
  X(LWORD, uint64_t)

#define DB_DECLARE_GET(suffix, type) \
  DbResultCode _getDBEntry##suffix(IEC_STRING name, uint8_t subindex, type* value);
#define DB_DECLARE_SET(suffix, type) \
  DbResultCode _setDBEntry##suffix(IEC_STRING name, uint8_t subindex, type value);
DB_FUNCTION_LIST(DB_DECLARE_GET)
DB_FUNCTION_LIST(DB_DECLARE_SET)
#undef DB_DECLARE_GET
#undef DB_DECLARE_SET

DbResultCode _getDBEntrySTRING(IEC_STRING name, uint8_t subindex, IEC_STRING* value);
DbResultCode _setDBEntrySTRING(IEC_STRING name, uint8_t subindex, IEC_STRING value);
DbResultCode _getDBEntries(IEC_STRING name, const uint8_t* subindices, uint32_t count,
                           const uint8_t* types, void* values, DbResultCode* results);
DbResultCode _setDBEntries(IEC_STRING name, const uint8_t* subindices, uint32_t count,
                           const uint8_t* types, const void* values, DbResultCode* results);
DbResultCode _setExecTime(double exec_time);

/* The table, in slot order. */
typedef struct {
#define DB_GET_SLOT(suffix, type) DbResultCode (*get_##suffix)(IEC_STRING, uint8_t, type*);
#define DB_SET_SLOT(suffix, type) DbResultCode (*set_##suffix)(IEC_STRING, uint8_t, type);
  DB_FUNCTION_LIST(DB_GET_SLOT)
  DbResultCode (*get_STRING)(IEC_STRING, uint8_t, IEC_STRING*);
  DbResultCode (*get_entries)(IEC_STRING, const uint8_t*, uint32_t, const uint8_t*, void*,
                              DbResultCode*);
  DB_FUNCTION_LIST(DB_SET_SLOT)
  DbResultCode (*set_STRING)(IEC_STRING, uint8_t, IEC_STRING);
  DbResultCode (*set_entries)(IEC_STRING, const uint8_t*, uint32_t, const uint8_t*, const void*,
                              DbResultCode*);
  DbResultCode (*set_exec_time)(double);
#undef DB_GET_SLOT
#undef DB_SET_SLOT
} DbEntryFunctions;

void get_db_entry_functions(DbEntryFunctions* table);

#ifdef __cplusplus
}
#endif

#endif
