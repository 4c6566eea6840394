// Fuzz target for the paths of the JSON commands: parsing never crashes, a refused path has an
// error reply, and a member name that parses is found again under every form able to spell it:
// quoted in brackets (with or without "$"), and dotted when it holds nothing a dotted name
// cannot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "path.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string quoted(std::string_view name, char quote) {
  std::string out = "[";
  out.push_back(quote);
  for (const char c : name) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  out.push_back(']');
  return out;
}

void expect_member(const std::string& path, bool json_path, const std::string& name) {
  const auto parsed = jsonmodule::parse_path(path);
  const auto* p = std::get_if<jsonmodule::Path>(&parsed);
  check(p && p->json_path == json_path && p->member && *p->member == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = jsonmodule::parse_path(input);
  if (const auto* error = std::get_if<jsonmodule::PathError>(&parsed)) {
    check(jsonmodule::path_error_text(*error).starts_with("ERR "));
    return 0;
  }
  const auto& path = std::get<jsonmodule::Path>(parsed);
  check(path.json_path == input.starts_with("$"));
  if (!path.member) {
    check(input == "$" || input == ".");
    return 0;
  }
  const std::string& name = *path.member;
  for (const char quote : {'\'', '"'}) {
    expect_member(quoted(name, quote), false, name);
    expect_member("$" + quoted(name, quote), true, name);
  }
  if (!name.empty() && name != "*" && name.find_first_of(".[]") == std::string::npos) {
    expect_member("." + name, false, name);
    expect_member("$." + name, true, name);
    if (name[0] != '$') expect_member(name, false, name);
  }
  return 0;
}
