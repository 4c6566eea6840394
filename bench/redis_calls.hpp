// The benchmarks' plain hiredis helpers: RESP formatting for pipelines, and setup commands that
// end the program when they fail.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// RESP encoding of one command into `out` (appended).
inline void format_command(std::string& out, std::initializer_list<std::string_view> args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (auto a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out.append(a);
    out += "\r\n";
  }
}

inline redisReply* command(redisContext* c, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

// A setup command that must succeed.
inline void must(redisContext* c, std::initializer_list<std::string_view> args) {
  redisReply* r = command(c, args);
  if (!r || r->type == REDIS_REPLY_ERROR) {
    std::fprintf(stderr, "setup command failed: %s\n", r ? r->str : c->errstr);
    std::exit(1);
  }
  freeReplyObject(r);
}

}  // namespace bench
