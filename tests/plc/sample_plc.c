/* A sample PLC program for the tests and the demo: a cycle thread that reads a digital input and
 * writes a counter to an analogue output every cycle through the database functions, and
 * publishes its execution time. startPLC and stopPLC mark the start in subindex 2 of the output
 * object from the calling thread.
 *
 * Environment, read by startPLC:
 *   SAMPLE_PLC_PERIOD_US   cycle period in microseconds (default 10000)
 *   SAMPLE_PLC_CALLS       database calls per cycle, the execution time included (default 3,
 *                          at least 3); the extra calls read the input again
 *   SAMPLE_PLC_LATENESS    a file that stopPLC fills with each cycle's lateness in nanoseconds,
 *                          one a line
 *
 * Its log: level 0 "Sample PLC started" at 2024-03-05T07:08:09.25Z; level 1 a message with a line
 * break; level 2 a message of 1023 bytes; level 3 a message that is not UTF-8.
 * DebugControl refuses command 1 with -3; command 2 pauses the cycle's work, 3 resumes it.
 *
 * Variants, chosen at build time: SAMPLE_NO_START, SAMPLE_NO_STOP (without that entry point),
 * SAMPLE_BARE (startPLC and stopPLC only), SAMPLE_BAD_NAME (a project name that is not UTF-8),
 * SAMPLE_UNTERMINATED_NAME (a project name without NUL, a version and a build date narrower than
 * 32 bits), SAMPLE_START_FAILS (startPLC answers 5),
 * SAMPLE_STOP_FAILS (stopPLC answers 9), SAMPLE_BY_NAME (calls the exported functions by name
 * instead of through the table). */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cyclehost/db_functions.h"

#define EXPORT __attribute__((visibility("default")))

#if defined(SAMPLE_BAD_NAME)
EXPORT const char project_name[] = "Sample \xff PLC";
#elif defined(SAMPLE_UNTERMINATED_NAME)
EXPORT const char project_name[6] = {'S', 'a', 'm', 'p', 'l', 'e'};
EXPORT const char project_name_neighbour[] = "and more";
#elif !defined(SAMPLE_BARE)
EXPORT const char project_name[] = "Sample PLC";
#endif
#if defined(SAMPLE_UNTERMINATED_NAME)
/* Shorter than the host's 32 bits, each followed by bytes that must not be read with it. */
EXPORT const uint16_t project_version = 3;
EXPORT const uint16_t project_version_neighbour = 0xFFFF;
EXPORT const uint8_t project_cmp_date = 7;
EXPORT const uint8_t project_cmp_date_neighbour[3] = {0xFF, 0xFF, 0xFF};
#elif !defined(SAMPLE_BARE)
EXPORT const uint32_t project_version = 3;
EXPORT const uint32_t project_cmp_date = 1709622489;
#endif

static DbEntryFunctions db;

#if defined(SAMPLE_BY_NAME)
#define GET_BOOL _getDBEntryBOOL
#define SET_UINT _setDBEntryUINT
#define SET_EXEC_TIME _setExecTime
#else
#define GET_BOOL db.get_BOOL
#define SET_UINT db.set_UINT
#define SET_EXEC_TIME db.set_exec_time
#endif

static IEC_STRING input_name;
static IEC_STRING output_name;
__attribute__((unused)) static pthread_t cycle_thread;
static atomic_int running;
static atomic_int paused;
static long period_ns = 10000000;
static int calls = 3;

#define MAX_LATENESS 1000000
static long long* lateness;
static atomic_long lateness_count;

__attribute__((unused)) static void set_name(IEC_STRING* s, const char* text) {
  memset(s, 0, sizeof *s);
  s->length = (uint8_t)strlen(text);
  memcpy(s->body, text, s->length);
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

__attribute__((unused)) static void* run_cycles(void* unused) {
  (void)unused;
  long long next = now_ns();
  uint16_t counter = 0;
  while (atomic_load(&running)) {
    const long long begin = now_ns();
    if (lateness) {
      const long n = atomic_fetch_add(&lateness_count, 1);
      if (n < MAX_LATENESS) lateness[n] = begin - next;
    }
    if (!atomic_load(&paused)) {
      IEC_BOOL input = 0;
      GET_BOOL(input_name, 1, &input);
      for (int i = 3; i < calls; ++i) GET_BOOL(input_name, 1, &input);
      ++counter;
      SET_UINT(output_name, 1, counter);
      SET_EXEC_TIME((double)(now_ns() - begin) / 1e6);
    }
    next += period_ns;
    struct timespec until = {(time_t)(next / 1000000000LL), (long)(next % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) {
    }
  }
  return NULL;
}

#if !defined(SAMPLE_NO_START)
EXPORT int startPLC(int argc, char** argv) {
  if (argc != 1 || !argv || !argv[0] || argv[1]) return 1;
  memcpy(&db, argv[0], sizeof db);
#if defined(SAMPLE_START_FAILS)
  return 5;
#else
  set_name(&input_name, "Modules/1/DI Read Bit");
  set_name(&output_name, "Modules/2/AO Value");
  SET_UINT(output_name, 2, 1);
  if (atomic_load(&running)) return 0;
  const char* period = getenv("SAMPLE_PLC_PERIOD_US");
  if (period && atol(period) > 0) period_ns = atol(period) * 1000L;
  const char* count = getenv("SAMPLE_PLC_CALLS");
  if (count && atoi(count) > 3) calls = atoi(count);
  if (getenv("SAMPLE_PLC_LATENESS") && !lateness) {
    lateness = malloc(sizeof *lateness * MAX_LATENESS);
    atomic_store(&lateness_count, 0);
  }
#if !defined(SAMPLE_STOP_FAILS)
  atomic_store(&running, 1);
  if (pthread_create(&cycle_thread, NULL, run_cycles, NULL) != 0) {
    atomic_store(&running, 0);
    return 2;
  }
#endif
  return 0;
#endif
}
#endif

#if !defined(SAMPLE_NO_STOP)
EXPORT int stopPLC(void) {
#if defined(SAMPLE_STOP_FAILS)
  return 9;
#else
  if (atomic_exchange(&running, 0)) pthread_join(cycle_thread, NULL);
  SET_UINT(output_name, 2, 0);
  const char* path = getenv("SAMPLE_PLC_LATENESS");
  if (path && lateness) {
    FILE* out = fopen(path, "w");
    long n = atomic_load(&lateness_count);
    if (n > MAX_LATENESS) n = MAX_LATENESS;
    for (long i = 0; out && i < n; ++i) fprintf(out, "%lld\n", lateness[i]);
    if (out) fclose(out);
    atomic_store(&lateness_count, 0);
  }
  return 0;
#endif
}
#endif

#if !defined(SAMPLE_BARE)
static unsigned log_counts[4];

EXPORT unsigned GetLogCount(unsigned char level) {
  return level < 4 ? log_counts[level] : 0;
}

EXPORT void ResetLogCount(void) {
  memset(log_counts, 0, sizeof log_counts);
}

EXPORT int LogMessage(unsigned char level, const char* text, unsigned length) {
  (void)text;
  (void)length;
  if (level < 4) ++log_counts[level];
  return 0;
}

EXPORT unsigned GetLogMessage(unsigned char level, unsigned message_id, char* buffer,
                              unsigned max_length, unsigned* tick, unsigned* seconds,
                              unsigned* nanoseconds) {
  if (message_id != 0 || level > 3) return 0;
  char text[1024];
  switch (level) {
    case 0:
      strcpy(text, "Sample PLC started");
      *seconds = 1709622489;
      *nanoseconds = 250000000;
      break;
    case 1:
      strcpy(text, "first line\r\nsecond line");
      *seconds = 1;
      *nanoseconds = 0;
      break;
    case 2:
      memset(text, 'x', 1023);
      text[1023] = 0;
      *seconds = 0;
      *nanoseconds = 5;
      break;
    default:
      strcpy(text, "bad \xff text");
      *seconds = 2;
      *nanoseconds = 0;
      break;
  }
  *tick = 7;
  unsigned length = (unsigned)strlen(text);
  if (length > max_length) length = max_length;
  memcpy(buffer, text, length);
  return length;
}

EXPORT int DebugControl(unsigned char command) {
  if (command == 1) return -3;
  if (command == 2) atomic_store(&paused, 1);
  if (command == 3) atomic_store(&paused, 0);
  return 0;
}

/* The log holds one message of each level from the start. */
__attribute__((constructor)) static void fill_log(void) {
  for (unsigned char level = 0; level < 4; ++level) LogMessage(level, "", 0);
}
#endif
