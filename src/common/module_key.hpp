// A key of the server's keyspace opened by a module, closed on every path.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "redismodule.h"

class ModuleKey {
 public:
  ModuleKey(RedisModuleCtx* ctx, RedisModuleString* name, int mode) noexcept
      : key_(static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, name, mode))) {}
  ModuleKey(RedisModuleCtx* ctx, std::string_view name, int mode) noexcept {
    RedisModuleString* s = RedisModule_CreateString(ctx, name.data(), name.size());
    key_ = static_cast<RedisModuleKey*>(RedisModule_OpenKey(ctx, s, mode));
    RedisModule_FreeString(ctx, s);
  }
  ~ModuleKey() {
    if (key_) RedisModule_CloseKey(key_);
  }
  ModuleKey(const ModuleKey&) = delete;
  ModuleKey& operator=(const ModuleKey&) = delete;

  RedisModuleKey* get() const noexcept { return key_; }
  bool empty() const noexcept { return RedisModule_KeyType(key_) == REDISMODULE_KEYTYPE_EMPTY; }
  // The key's value when it holds one of the module type `type`; null otherwise.
  template <class T>
  T* value_of(RedisModuleType* type) const noexcept {
    if (RedisModule_KeyType(key_) != REDISMODULE_KEYTYPE_MODULE ||
        RedisModule_ModuleTypeGetType(key_) != type)
      return nullptr;
    return static_cast<T*>(RedisModule_ModuleTypeGetValue(key_));
  }

 private:
  RedisModuleKey* key_ = nullptr;
};

// The names of the few keys a module opens on every call (its mapping keys), kept as server
// strings so that opening one allocates nothing. Main thread only; the strings live as long as
// the process.
class KeyNames {
 public:
  RedisModuleString* get(std::string_view name) {
    for (auto& [text, string] : entries_)
      if (string && text == name) return string;
    auto& [text, string] = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    if (string) RedisModule_FreeString(nullptr, string);
    string = nullptr;  // a throwing assign leaves no freed string behind its old name
    text.assign(name);
    string = RedisModule_CreateString(nullptr, name.data(), name.size());
    return string;
  }

 private:
  std::array<std::pair<std::string, RedisModuleString*>, 4> entries_{};
  std::size_t next_ = 0;
};
