// JSON.GET key [path], JSON.SET key path text and JSON.DEL key [path]. A successful write is
// replicated as it came (so the append-only file and replicas replay it through the same code)
// and announced as a "json.set" or "json.del" keyspace event; a refused one changes nothing.
#include "commands.hpp"

#include "common/module_key.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "document.hpp"
#include "document_type.hpp"
#include "path.hpp"

namespace jsonmodule {

namespace {

constexpr logging::Target kLog{"jsonmodule::commands"};

constexpr const char* kNoMemberOnEmptyKey = "ERR new objects must be created at the root";
constexpr const char* kRootNotObject = "ERR the root is not an object";
constexpr const char* kNoSuchMember = "ERR path does not exist";
constexpr const char* kTooDeep = "ERR the document would nest deeper than 128 levels";
static_assert(kMaxDepth == 128, "kTooDeep names the limit");

std::string_view text_of(RedisModuleString* s) noexcept {
  std::size_t size = 0;
  const char* data = RedisModule_StringPtrLen(s, &size);
  return {data, size};
}

int reply_text(RedisModuleCtx* ctx, const std::string& text) noexcept {
  return RedisModule_ReplyWithStringBuffer(ctx, text.data(), text.size());
}

// An error reply is one line: control characters, NUL included, become spaces.
int reply_error(RedisModuleCtx* ctx, std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return RedisModule_ReplyWithError(ctx, line.c_str());
}

int reply_wrong_type(RedisModuleCtx* ctx) noexcept {
  return RedisModule_ReplyWithError(ctx, REDISMODULE_ERRORMSG_WRONGTYPE);
}

// Nothing thrown inside a command leaves it. Replies are the last thing a command does, so an
// exception never follows a reply.
template <class Body>
int guarded(RedisModuleCtx* ctx, const char* command, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    kLog.error("Command failed", logging::field("command", command),
               logging::field("error", e.what()));
  } catch (...) {
    kLog.error("Command failed", logging::field("command", command));
  }
  return RedisModule_ReplyWithError(ctx, "ERR internal error");
}

// The path argument at argv[index], if the command has one; `fallback` otherwise.
std::variant<Path, PathError> path_argument(RedisModuleString** argv, int argc, int index,
                                            Path fallback) {
  if (argc <= index) return fallback;
  return parse_path(text_of(argv[index]));
}

void announce_write(RedisModuleCtx* ctx, const char* event, RedisModuleString* key) {
  RedisModule_ReplicateVerbatim(ctx);
  RedisModule_NotifyKeyspaceEvent(ctx, REDISMODULE_NOTIFY_MODULE, event, key);
}

// JSON.GET key [path]. Without a path or with ".", the document's text; with "$", the document
// in a one-element array. A member: its text, or a one-element array for "$" paths, whose
// absence answers an empty array. A missing key answers nil whatever the path.
int get_command(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return guarded(ctx, "JSON.GET", [&] {
    if (argc < 2 || argc > 3) return RedisModule_WrongArity(ctx);
    auto parsed = path_argument(argv, argc, 2, Path{false, std::nullopt});
    if (auto* error = std::get_if<PathError>(&parsed))
      return reply_error(ctx, path_error_text(*error));
    const Path& path = std::get<Path>(parsed);

    ModuleKey key(ctx, argv[1], REDISMODULE_READ);
    if (key.empty()) return RedisModule_ReplyWithNull(ctx);
    Document* doc = key.value_of<Document>(document_type());
    if (!doc) return reply_wrong_type(ctx);

    if (!path.member)
      return reply_text(ctx, path.json_path ? compact_in_array(*doc) : compact(*doc));
    const auto member = doc->find(*path.member);  // end() on anything but an object
    if (member == doc->end())
      return path.json_path ? reply_text(ctx, compact(Document::array()))
                            : reply_error(ctx, kNoSuchMember);
    return reply_text(ctx,
                      path.json_path ? compact_in_array(member.value()) : compact(member.value()));
  });
}

// JSON.SET key path text: the root replaces or creates the document; a member path sets one
// member of an existing object document, keeping the place of a member it replaces.
int set_command(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return guarded(ctx, "JSON.SET", [&] {
    if (argc != 4) return RedisModule_WrongArity(ctx);
    auto parsed_path = parse_path(text_of(argv[2]));
    if (auto* error = std::get_if<PathError>(&parsed_path))
      return reply_error(ctx, path_error_text(*error));
    const Path& path = std::get<Path>(parsed_path);

    // A member sits one level below the root.
    auto parsed = parse_document(text_of(argv[3]), path.member ? kMaxDepth - 1 : kMaxDepth);
    if (auto* error = std::get_if<DocumentError>(&parsed)) {
      if (error->kind == DocumentError::Kind::TooDeep) return reply_error(ctx, kTooDeep);
      return reply_error(ctx, "ERR invalid JSON: " + error->detail);
    }
    Document& value = std::get<Document>(parsed);

    ModuleKey key(ctx, argv[1], REDISMODULE_READ | REDISMODULE_WRITE);
    Document* doc = key.value_of<Document>(document_type());
    if (!doc && !key.empty()) return reply_wrong_type(ctx);
    if (path.member) {
      if (!doc) return reply_error(ctx, kNoMemberOnEmptyKey);
      if (!doc->is_object()) return reply_error(ctx, kRootNotObject);
      (*doc)[*path.member] = std::move(value);
    } else if (doc) {
      *doc = std::move(value);
    } else {
      auto fresh = std::make_unique<Document>(std::move(value));
      if (RedisModule_ModuleTypeSetValue(key.get(), document_type(), fresh.get()) != REDISMODULE_OK)
        return reply_error(ctx, "ERR cannot store the document");
      fresh.release();  // the key owns it now
    }
    announce_write(ctx, "json.set", argv[1]);
    return RedisModule_ReplyWithSimpleString(ctx, "OK");
  });
}

// JSON.DEL key [path]: the root (also no path) deletes the key; a member path removes that
// member of an object document. Answers how many were removed, 0 or 1.
int del_command(RedisModuleCtx* ctx, RedisModuleString** argv, int argc) noexcept {
  return guarded(ctx, "JSON.DEL", [&] {
    if (argc < 2 || argc > 3) return RedisModule_WrongArity(ctx);
    auto parsed = path_argument(argv, argc, 2, Path{true, std::nullopt});
    if (auto* error = std::get_if<PathError>(&parsed))
      return reply_error(ctx, path_error_text(*error));
    const Path& path = std::get<Path>(parsed);

    ModuleKey key(ctx, argv[1], REDISMODULE_READ | REDISMODULE_WRITE);
    if (key.empty()) return RedisModule_ReplyWithLongLong(ctx, 0);
    Document* doc = key.value_of<Document>(document_type());
    if (!doc) return reply_wrong_type(ctx);

    long long removed = 0;
    if (!path.member) {
      removed = RedisModule_DeleteKey(key.get()) == REDISMODULE_OK ? 1 : 0;
    } else if (doc->is_object()) {
      removed = static_cast<long long>(doc->erase(*path.member));
    }
    if (removed) announce_write(ctx, "json.del", argv[1]);
    return RedisModule_ReplyWithLongLong(ctx, removed);
  });
}

}  // namespace

bool register_commands(RedisModuleCtx* ctx) noexcept {
  return RedisModule_CreateCommand(ctx, "JSON.GET", get_command, "readonly", 1, 1, 1) ==
             REDISMODULE_OK &&
         RedisModule_CreateCommand(ctx, "JSON.SET", set_command, "write deny-oom", 1, 1, 1) ==
             REDISMODULE_OK &&
         RedisModule_CreateCommand(ctx, "JSON.DEL", del_command, "write", 1, 1, 1) ==
             REDISMODULE_OK;
}

}  // namespace jsonmodule
