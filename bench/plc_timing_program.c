/* A PLC program for the PLC host's benchmark: startPLC starts a thread that times a run of
 * database reads (_getDBEntryUDINT) and a run of changed retained writes (_setDBEntryUDINT) on
 * "Bench/Record", through the table the host hands over, and writes "<read ns> <write ns>" per
 * call to the file CYCLEHOST_BENCH_OUT names. CYCLEHOST_BENCH_CALLS sets the calls of each run
 * (default 1000000). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cyclehost/db_functions.h"

#define EXPORT __attribute__((visibility("default")))

static DbEntryFunctions db;
static pthread_t timer;

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void* time_calls(void* unused) {
  (void)unused;
  IEC_STRING name;
  memset(&name, 0, sizeof name);
  const char* text = "Bench/Record";
  name.length = (uint8_t)strlen(text);
  memcpy(name.body, text, name.length);
  const char* calls_text = getenv("CYCLEHOST_BENCH_CALLS");
  const long calls = calls_text && atol(calls_text) > 0 ? atol(calls_text) : 1000000;

  uint32_t value = 0;
  unsigned failures = 0;
  double begin = now_ns();
  for (long i = 0; i < calls; ++i) failures += db.get_UDINT(name, 2, &value) != DB_OK;
  const double read_ns = (now_ns() - begin) / (double)calls;
  begin = now_ns();
  for (long i = 0; i < calls; ++i) failures += db.set_UDINT(name, 3, (uint32_t)i + 1000) != DB_OK;
  const double write_ns = (now_ns() - begin) / (double)calls;

  const char* path = getenv("CYCLEHOST_BENCH_OUT");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (out) {
    fprintf(out, "%f %f %u\n", read_ns, write_ns, failures);
    fclose(out);
  }
  return NULL;
}

EXPORT int startPLC(int argc, char** argv) {
  if (argc != 1 || !argv || !argv[0]) return 1;
  memcpy(&db, argv[0], sizeof db);
  return pthread_create(&timer, NULL, time_calls, NULL) == 0 ? 0 : 2;
}

EXPORT int stopPLC(void) {
  pthread_join(timer, NULL);
  return 0;
}
