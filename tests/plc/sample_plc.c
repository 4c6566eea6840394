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
 * Debug variables: 0 is the counter (2 bytes, little-endian), 1 the input (1 byte); another
 * index is refused with 3, a force of the wrong size with 4. A forced counter holds the forced
 * value, which the cycle then writes to the output. While variables are registered and debug is
 * not suspended, each cycle leaves one sample (the tick, then the registered variables in order)
 * for GetDebugData, which waits for it; GetDebugData answers 1 once the program stopped or debug
 * was disabled (suspendDebug(1)).
 * SAMPLE_PLC_SAMPLE_BYTES (environment, read by startPLC) pads each sample to that many bytes.
 *
 * Variants, chosen at build time: SAMPLE_NO_START, SAMPLE_NO_STOP (without that entry point),
 * SAMPLE_BARE (startPLC and stopPLC only), SAMPLE_BAD_NAME (a project name that is not UTF-8),
 * SAMPLE_UNTERMINATED_NAME (a project name without NUL, a version and a build date narrower than
 * 32 bits), SAMPLE_START_FAILS (startPLC answers 5),
 * SAMPLE_STOP_FAILS (stopPLC answers 9), SAMPLE_BY_NAME (calls the exported functions by name
 * instead of through the table), SAMPLE_EAGER_DEBUG (GetDebugData answers 0 without a sample at
 * once while none is ready, and counts its calls in sample_debug_calls), SAMPLE_DEBUG_THROWS
 * (GetDebugData ends by a C++ exception, sample_debug_fault.cpp, where it would give a sample). */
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

#if !defined(SAMPLE_BARE)
#define MAX_DEBUG_VARIABLES 16
#define MAX_SAMPLE 200000
static pthread_mutex_t debug_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t debug_cond = PTHREAD_COND_INITIALIZER;
static unsigned debug_variables[MAX_DEBUG_VARIABLES];
static unsigned debug_count;
static int debug_suspended = 1;
static int debug_disabled;
static int counter_forced;
static uint16_t counter_force;
static unsigned char sample[MAX_SAMPLE];
static unsigned sample_size;
static unsigned sample_tick;
static int sample_ready;
static unsigned sample_padding;

/* Called by the cycle: leaves this cycle's sample unless the last one is still unread. */
static void publish_sample(unsigned tick, uint16_t counter, IEC_BOOL input) {
  pthread_mutex_lock(&debug_mutex);
  if (!sample_ready && !debug_suspended && debug_count > 0) {
    unsigned size = 0;
    if (counter_forced) counter = counter_force; /* forced since the cycle read it */
    for (unsigned i = 0; i < debug_count; ++i) {
      if (debug_variables[i] == 0) {
        sample[size++] = (unsigned char)counter;
        sample[size++] = (unsigned char)(counter >> 8);
      } else {
        sample[size++] = input ? 1 : 0;
      }
    }
    while (size < sample_padding && size < MAX_SAMPLE) sample[size++] = 0xA5;
    sample_size = size;
    sample_tick = tick;
    sample_ready = 1;
    pthread_cond_broadcast(&debug_cond);
  }
  pthread_mutex_unlock(&debug_mutex);
}

static uint16_t forced_counter(uint16_t counter) {
  pthread_mutex_lock(&debug_mutex);
  if (counter_forced) counter = counter_force;
  pthread_mutex_unlock(&debug_mutex);
  return counter;
}
#endif

__attribute__((unused)) static void* run_cycles(void* unused) {
  (void)unused;
  long long next = now_ns();
  uint16_t counter = 0;
  __attribute__((unused)) unsigned tick = 0;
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
#if !defined(SAMPLE_BARE)
      counter = forced_counter(counter);
#endif
      SET_UINT(output_name, 1, counter);
      SET_EXEC_TIME((double)(now_ns() - begin) / 1e6);
#if !defined(SAMPLE_BARE)
      publish_sample(++tick, counter, input);
#endif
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
#if !defined(SAMPLE_BARE)
  const char* padding = getenv("SAMPLE_PLC_SAMPLE_BYTES");
  if (padding && atol(padding) > 0) sample_padding = (unsigned)atol(padding);
#endif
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
#if !defined(SAMPLE_BY_NAME)
  /* Never started: no table yet. */
  if (!db.set_UINT) return 0;
#endif
#if !defined(SAMPLE_BARE)
  pthread_mutex_lock(&debug_mutex);
  pthread_cond_broadcast(&debug_cond);
  pthread_mutex_unlock(&debug_mutex);
#endif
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

EXPORT void ResetDebugVariables(void) {
  pthread_mutex_lock(&debug_mutex);
  debug_count = 0;
  counter_forced = 0;
  sample_ready = 0; /* a sample of the old list */
  pthread_mutex_unlock(&debug_mutex);
}

EXPORT int RegisterDebugVariable(unsigned index, const void* force, unsigned force_length) {
  if (index > 1) return 3;
  if (force && force_length != (index == 0 ? 2u : 1u)) return 4;
  pthread_mutex_lock(&debug_mutex);
  int result = 0;
  if (debug_count == MAX_DEBUG_VARIABLES) {
    result = 5;
  } else {
    debug_variables[debug_count++] = index;
    if (force && index == 0) {
      const unsigned char* bytes = force;
      counter_forced = 1;
      counter_force = (uint16_t)(bytes[0] | bytes[1] << 8);
    }
  }
  pthread_mutex_unlock(&debug_mutex);
  return result;
}

EXPORT int suspendDebug(int disable) {
  pthread_mutex_lock(&debug_mutex);
  debug_suspended = 1;
  if (disable) {
    debug_disabled = 1;
    debug_count = 0;
    counter_forced = 0;
    sample_ready = 0;
    pthread_cond_broadcast(&debug_cond);
  }
  pthread_mutex_unlock(&debug_mutex);
  return 0;
}

EXPORT void resumeDebug(void) {
  pthread_mutex_lock(&debug_mutex);
  debug_suspended = 0;
  debug_disabled = 0;
  pthread_mutex_unlock(&debug_mutex);
}

#if defined(SAMPLE_DEBUG_THROWS)
void sample_debug_fault(void);
#endif

#if defined(SAMPLE_EAGER_DEBUG)
/* Calls of GetDebugData so far. */
EXPORT atomic_uint sample_debug_calls;
#endif

EXPORT int GetDebugData(unsigned* tick, unsigned* size, void** buffer) {
#if defined(SAMPLE_EAGER_DEBUG)
  /* Answers at once: 0 and no sample while none is ready. */
  atomic_fetch_add(&sample_debug_calls, 1);
  pthread_mutex_lock(&debug_mutex);
  if (!sample_ready) {
    const int ended = debug_disabled || !atomic_load(&running);
    pthread_mutex_unlock(&debug_mutex);
    *size = 0;
    *buffer = NULL;
    return ended;
  }
#else
  pthread_mutex_lock(&debug_mutex);
#endif
  while (!sample_ready && !debug_disabled && atomic_load(&running)) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&debug_cond, &debug_mutex, &until);
  }
  int result = 1;
#if defined(SAMPLE_DEBUG_THROWS)
  if (sample_ready) {
    pthread_mutex_unlock(&debug_mutex);
    sample_debug_fault();
  }
#endif
  if (sample_ready) {
    *tick = sample_tick;
    *size = sample_size;
    *buffer = sample;
    result = 0;
  }
  pthread_mutex_unlock(&debug_mutex);
  return result;
}

/* The sample stays untouched until it is freed. */
EXPORT void FreeDebugData(void) {
  pthread_mutex_lock(&debug_mutex);
  sample_ready = 0;
  pthread_mutex_unlock(&debug_mutex);
}

/* The log holds one message of each level from the start. */
__attribute__((constructor)) static void fill_log(void) {
  for (unsigned char level = 0; level < 4; ++level) LogMessage(level, "", 0);
}
#endif
