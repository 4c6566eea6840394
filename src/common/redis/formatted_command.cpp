#include "common/redis/formatted_command.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <climits>
#include <vector>

namespace redis {

void FormattedCommand::Free::operator()(char* p) const noexcept {
  redisFreeCommand(p);
}

odstore::Result<FormattedCommand, Error> FormattedCommand::make(
    std::span<const std::string_view> args) {
  if (args.empty()) return odstore::fail(Error{"empty command", ErrorKind::InvalidCommand});
  if (args.size() > INT_MAX)
    return odstore::fail(Error{"too many arguments", ErrorKind::InvalidCommand});
  // Pointer and length arrays for hiredis: on the stack for the usual short commands.
  constexpr std::size_t kOnStack = 16;
  std::array<const char*, kOnStack> argv_small;
  std::array<std::size_t, kOnStack> lens_small;
  std::vector<const char*> argv_large;
  std::vector<std::size_t> lens_large;
  const char** argv = argv_small.data();
  std::size_t* lens = lens_small.data();
  if (args.size() > kOnStack) {
    argv_large.resize(args.size());
    lens_large.resize(args.size());
    argv = argv_large.data();
    lens = lens_large.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* out = nullptr;
  const int size = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv, lens);
  if (size < 0 || out == nullptr)
    return odstore::fail(Error{"cannot format the command", ErrorKind::InvalidCommand});
  return FormattedCommand(out, static_cast<std::size_t>(size));
}

}  // namespace redis
