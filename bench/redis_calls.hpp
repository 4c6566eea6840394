// The benchmarks' plain hiredis helpers: RESP formatting for pipelines, commands, replies read
// back, and setup commands that end the program when they fail.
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

// One command of any number of words (strings or string views).
template <class Words>
redisReply* command_words(redisContext* c, const Words& words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

inline redisReply* command(redisContext* c, std::initializer_list<std::string_view> args) {
  return command_words(c, args);
}

// The next reply of a pipeline; the connection failing ends the program.
inline redisReply* next_reply(redisContext* c) {
  void* r = nullptr;
  if (redisGetReply(c, &r) != REDIS_OK || !r) {
    std::fprintf(stderr, "connection failed: %s\n", c->err ? c->errstr : "no reply");
    std::exit(1);
  }
  return static_cast<redisReply*>(r);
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
