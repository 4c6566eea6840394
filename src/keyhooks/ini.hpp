// A small ordered INI document for systemd-networkd files: sections, entries, comments and
// repeated keys survive a read and a write in their order. A section starts with "[name]"; an
// entry is a key, "=" (or ":" when read) and a value; lines starting with "#" or ";" are
// comments. Lines before the first section form a section without a name line. Names are
// case-sensitive. Written back, each section is its name line and its lines (entries as
// "key=value"), with one empty line between sections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keyhooks {

struct IniLine {
  std::string key;    // an entry's key, or a comment's (or unreadable line's) whole text
  std::string value;  // an entry's value
  bool is_entry = true;
  friend bool operator==(const IniLine&, const IniLine&) = default;
};

struct IniSection {
  std::string name;
  bool has_header = true;  // false only for the lines before the first section
  std::vector<IniLine> lines;
  friend bool operator==(const IniSection&, const IniSection&) = default;
};

class IniDocument {
 public:
  static IniDocument parse(std::string_view text);
  std::string render() const;

  // The value of the first entry `key` of the first section `section`, or null.
  const std::string* get(std::string_view section, std::string_view key) const noexcept;
  // Replaces the value of the first entry `key` of the first section `section`; without one,
  // appends the entry to that section, or appends a new section holding it.
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every entry `key` of every section `section`.
  void remove_key(std::string_view section, std::string_view key);
  // Removes every section `section` with all its lines.
  void remove_section(std::string_view section);
  // Puts the sections `section` of `from` (all of them, in their order) in the place of the first
  // section `section` of this document, or at its end when it has none, and removes the others.
  void replace_section(std::string_view section, const IniDocument& from);

  const std::vector<IniSection>& sections() const noexcept { return sections_; }
  friend bool operator==(const IniDocument&, const IniDocument&) = default;

 private:
  std::vector<IniSection> sections_;
};

}  // namespace keyhooks
