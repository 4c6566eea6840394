// What a subscriber holds of the values it follows: a catch-up acts only on a value that differs
// from the one held, and a notification that repeats what the catch-up has just applied is an
// echo, once.
#include "changecast/held_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using changecast::HeldValues;
using odstore::SubindexValue;

const std::string kKey = "CANopen/Baudrate";

// Each case starts from a fresh HeldValues holding `held` at kKey, subindex 1, and runs its steps
// in order; the bool each CatchUp or Notify step returns is collected, so no state carries from
// one case to the next.
TEST(HeldValues, ACatchUpActsOnDifferencesAndItsEchoIsNotAppliedTwice) {
  enum class Step { CatchUp, Notify, NewConnection };
  struct Case {
    const char* what;
    std::vector<std::pair<Step, SubindexValue>> steps;  // on kKey, subindex 1
    // A NewConnection step returns nothing, so this list can be shorter than the steps; the last
    // case has three steps but two answers.
    std::vector<bool> answers;                          // of the CatchUp and Notify steps
  };
  // `held` is the starting value; `other` and `third` differ from it and from each other, so each
  // counts as a change.
  const std::uint32_t held = 250000, other = 500000, third = 125000;
  const Case cases[] = {
      {"the value held is read again", {{Step::CatchUp, held}}, {false}},
      {"another value is read", {{Step::CatchUp, other}}, {true}},
      {"a value of another type is another value", {{Step::CatchUp, std::uint16_t{1}}}, {true}},
      {"the caught-up value is notified: an echo, once",
       {{Step::CatchUp, other}, {Step::Notify, other}, {Step::Notify, other}},
       {true, true, false}},
      {"a value written after the read is no echo, and ends the wait for one",
       {{Step::CatchUp, other}, {Step::Notify, third}, {Step::Notify, other}},
       {true, false, false}},
      {"a notification updates what is held",
       {{Step::Notify, other}, {Step::CatchUp, other}, {Step::CatchUp, held}},
       {false, false, true}},
      {"an unchanged read expects no echo",
       {{Step::CatchUp, held}, {Step::Notify, held}},
       {false, false}},
      {"a new connection no longer expects the last one's echo",
       {{Step::CatchUp, other}, {Step::NewConnection, {}}, {Step::Notify, other}},
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldValues values;
    HeldValues::Values start;
    start.emplace(changecast::Where{kKey, 1}, SubindexValue(held));
    // The starting values are seeded before any step, so a first CatchUp of `held` finds nothing
    // to change.
    values.hold(std::move(start));
    std::vector<bool> answers;
    for (const auto& [step, value] : c.steps) {
      switch (step) {
        case Step::CatchUp:
          answers.push_back(values.caught_up({kKey, 1}, value));
          break;
        case Step::Notify:
          answers.push_back(values.notified({kKey, 1}, value));
          break;
        case Step::NewConnection:
          // After this, notifying the value caught up on the last connection answers false, as the
          // last case expects.
          values.begin_catch_up();
          break;
      }
    }
    // Comparing whole vectors also checks that each case produced exactly the expected number of
    // answers.
    EXPECT_EQ(answers, c.answers);
  }
}

// With nothing seeded, any caught-up value is a change. Once subindex 1 holds 1, reading 1 again
// is not, while subindex 2 and another key are each held apart.
TEST(HeldValues, NothingHeldIsADifferenceAndSubindicesAreApart) {
  HeldValues values;
  EXPECT_TRUE(values.caught_up({kKey, 1}, SubindexValue(std::uint32_t{1})));
  EXPECT_TRUE(values.caught_up({kKey, 2}, SubindexValue(std::uint32_t{1})));
  EXPECT_FALSE(values.caught_up({kKey, 1}, SubindexValue(std::uint32_t{1})));
  EXPECT_TRUE(values.caught_up({"CANopen/CANopen Node Id", 1}, SubindexValue(std::uint32_t{1})));
}

}  // namespace
