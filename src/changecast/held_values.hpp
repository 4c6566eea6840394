// What a subscriber holds of the values it acts on: read when it subscribed, notified since, or
// read again when it caught up after a lost stream. A catch-up acts only on a value that differs
// from the one held, and a notification that merely repeats a value the catch-up has just acted
// on (its write landed between the subscription and the read) is not acted on a second time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "odstore/types.hpp"

namespace changecast {

// One subindex of one object.
struct Where {
  std::string key;
  std::uint8_t subindex = 0;
};
struct WhereView {
  std::string_view key;
  std::uint8_t subindex = 0;
};
struct WhereLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const std::string_view ka(a.key), kb(b.key);
    return ka < kb || (ka == kb && a.subindex < b.subindex);
  }
};

class HeldValues {
 public:
  using Values = std::map<Where, odstore::SubindexValue, WhereLess>;

  // Takes `values` as held, without acting on any of them.
  void hold(Values values) {
    held_ = std::move(values);
    echoes_.clear();
  }

  // A new connection is caught up: notifications of an earlier catch-up are no longer expected.
  void begin_catch_up() { echoes_.clear(); }

  // A value read while catching up: true when it differs from the one held (or none is held).
  // Then it is held from now on, and its notification, should the stream also bring it, is an
  // echo.
  bool caught_up(const WhereView& where, const odstore::SubindexValue& value) {
    if (!store(held_, where, value)) return false;
    store(echoes_, where, value);
    return true;
  }

  // A notified value: true when it is the echo of a value the catch-up has acted on. It is held
  // from now on either way.
  bool notified(const WhereView& where, const odstore::SubindexValue& value) {
    bool echo = false;
    if (const auto found = echoes_.find(where); found != echoes_.end()) {
      echo = found->second == value;
      echoes_.erase(found);
    }
    store(held_, where, value);
    return echo;
  }

 private:
  // Stores `value` at `where`; false when it was there already.
  static bool store(Values& values, const WhereView& where, const odstore::SubindexValue& value) {
    const auto found = values.find(where);
    if (found == values.end()) {
      values.emplace(Where{std::string(where.key), where.subindex}, value);
      return true;
    }
    if (found->second == value) return false;
    found->second = value;
    return true;
  }

  Values held_;
  Values echoes_;
};

}  // namespace changecast
