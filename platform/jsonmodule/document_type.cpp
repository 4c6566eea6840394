// The native type "JsonDocTy". Its append-only form is one "JSON.SET key $ <compact text>" per
// key; its RDB form is the same compact text, so both replay through the same parser.
#include "document_type.hpp"

#include <cstring>
#include <memory>

#include "common/log/log.hpp"

namespace jsonmodule {

namespace {

constexpr logging::Target kLog{"jsonmodule::type"};
// Stored with every value of the type and handed back to rdb_load as encver; a snapshot written
// under any other number is refused there.
constexpr int kEncodingVersion = 0;

// Set by create_document_type; stays null if the server refuses the type.
RedisModuleType* g_document_type = nullptr;

// Rewrites one key as a single JSON.SET at the root; format "scb" passes the key string, a C
// string and a buffer with its length. If serializing throws, nothing is emitted for this key and
// only the log records it.
void aof_rewrite(RedisModuleIO* aof, RedisModuleString* key, void* value) noexcept {
  try {
    const std::string text = compact(*static_cast<const Document*>(value));
    RedisModule_EmitAOF(aof, "JSON.SET", "scb", key, "$", text.data(), text.size());
  } catch (...) {
    kLog.error("Append-only rewrite of a document failed",
               logging::field("error", logging::current_exception_text()));
  }
}

void rdb_save(RedisModuleIO* rdb, void* value) noexcept {
  try {
    const std::string text = compact(*static_cast<const Document*>(value));
    RedisModule_SaveStringBuffer(rdb, text.data(), text.size());
  } catch (...) {
    // Something must be written: the snapshot holds a document that fails to load instead of
    // one whose bytes run into the next key.
    kLog.error("Snapshot of a document failed",
               logging::field("error", logging::current_exception_text()));
    RedisModule_SaveStringBuffer(rdb, "", 0);
  }
}

struct ModuleFree {
  void operator()(char* p) const noexcept { RedisModule_Free(p); }
};

// Returning null makes the server treat the load as failed. The empty buffer that rdb_save writes
// after a failure ends up here as a parse error, since empty text is not a JSON value.
void* rdb_load(RedisModuleIO* rdb, int encver) noexcept {
  try {
    if (encver != kEncodingVersion) {
      kLog.error("Cannot load a document of unknown encoding", logging::field("version", encver));
      return nullptr;
    }
    std::size_t size = 0;
    // The buffer belongs to the module and is released with RedisModule_Free on every return path,
    // exceptions included.
    std::unique_ptr<char, ModuleFree> bytes(RedisModule_LoadStringBuffer(rdb, &size));
    if (!bytes) return nullptr;
    auto parsed = parse_document(std::string_view(bytes.get(), size));
    if (auto* error = std::get_if<DocumentError>(&parsed)) {
      kLog.error("Cannot parse a stored document",
                 logging::field("error", error->kind == DocumentError::Kind::TooDeep
                                             ? std::string("nested too deep")
                                             : error->detail));
      return nullptr;
    }
    // The server owns the new Document from here and hands it back to free_value.
    return new Document(std::move(std::get<Document>(parsed)));
  } catch (...) {
    kLog.error("Loading a document failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

void free_value(void* value) noexcept {
  delete static_cast<Document*>(value);
}

// Deep copy of the whole tree; the source and destination key names are not needed.
void* copy_value(RedisModuleString*, RedisModuleString*, const void* value) noexcept {
  try {
    return new Document(*static_cast<const Document*>(value));
  } catch (...) {
    kLog.error("Copying a document failed",
               logging::field("error", logging::current_exception_text()));
    return nullptr;
  }
}

}  // namespace

RedisModuleType* document_type() noexcept {
  return g_document_type;
}

bool create_document_type(RedisModuleCtx* ctx) noexcept {
  RedisModuleTypeMethods methods;
  // Zeroing leaves every callback not set below null, which the server takes as absent.
  std::memset(&methods, 0, sizeof(methods));
  methods.version = REDISMODULE_TYPE_METHOD_VERSION;
  methods.rdb_load = rdb_load;
  methods.rdb_save = rdb_save;
  methods.aof_rewrite = aof_rewrite;
  methods.free = free_value;
  methods.copy = copy_value;
  g_document_type = RedisModule_CreateDataType(ctx, "JsonDocTy", kEncodingVersion, &methods);
  return g_document_type != nullptr;
}

}  // namespace jsonmodule
