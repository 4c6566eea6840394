// How long the benchmarks run: --seconds S per measurement and --rounds N of each, from the
// "--name value" pairs of the command line (else the benchmark's defaults). A benchmark with
// options of its own reads those from the same pairs itself.
#pragma once

#include <cstdlib>
#include <cstring>

namespace bench {

struct RunOptions {
  double seconds = 1.0;
  int rounds = 3;
};

inline RunOptions run_options(int argc, char** argv, RunOptions defaults = {}) {
  RunOptions o = defaults;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) o.seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) o.rounds = std::atoi(argv[i + 1]);
  }
  return o;
}

// The number after "--name" among the "--name value" pairs, else `fallback`.
inline double option(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  return fallback;
}

}  // namespace bench
