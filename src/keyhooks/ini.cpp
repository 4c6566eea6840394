/*
 * Parses text line by line into sections of IniLine and writes it back, keeping comments and
 * unreadable lines as non-entry lines whose key holds the whole text. Every lookup matches
 * sections by exact name and only those with a header line, so get, set and the removals never
 * reach the headerless leading section. get and set act on the first matching section only, while
 * remove_key, remove_section and replace_section act on all of them.
 */
#include "ini.hpp"

#include <algorithm>
#include <iterator>

#include "dotted.hpp"

namespace keyhooks {

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;

    // A bracketed line is a header even when its name is empty: "[]" gives a section named "", and
    // "[ a ]" gives "a".
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      doc.sections_.push_back({std::string(trim(line.substr(1, line.size() - 2))), true, {}});
      continue;
    }
    // Lines before any header go into one headerless section, created at the first such line.
    if (doc.sections_.empty()) doc.sections_.push_back({std::string(), false, {}});
    auto& lines = doc.sections_.back().lines;
    // The first '=' or ':' splits the line: "a:b=c" gives key "a" and value "b=c", and it is
    // written back as "a=b=c".
    const auto separator = line.find_first_of("=:");
    // Comments, lines without a separator and lines starting with one ("=x") are kept verbatim as
    // non-entries.
    if (line.front() == '#' || line.front() == ';' || separator == std::string_view::npos ||
        separator == 0) {
      lines.push_back({std::string(line), std::string(), false});
      continue;
    }
    lines.push_back({std::string(trim(line.substr(0, separator))),
                     std::string(trim(line.substr(separator + 1))), true});
  }
  return doc;
}

std::string IniDocument::render() const {
  std::string out;
  for (const auto& section : sections_) {
    // A newline before every section but the first gives one empty line between sections; empty
    // lines of the input are not kept.
    if (!out.empty()) out.push_back('\n');
    if (section.has_header) {
      out.push_back('[');
      out.append(section.name);
      out.append("]\n");
    }
    for (const auto& line : section.lines) {
      out.append(line.key);
      if (line.is_entry) {
        out.push_back('=');
        out.append(line.value);
      }
      out.push_back('\n');
    }
  }
  return out;
}

const std::string* IniDocument::get(std::string_view section, std::string_view key) const noexcept {
  for (const auto& s : sections_) {
    // Stops at the first matching section, so a key present only in a later section of the same
    // name is not found.
    if (!s.has_header || s.name != section) continue;
    for (const auto& line : s.lines)
      if (line.is_entry && line.key == key) return &line.value;
    return nullptr;
  }
  return nullptr;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  for (auto& s : sections_) {
    if (!s.has_header || s.name != section) continue;
    for (auto& line : s.lines) {
      if (line.is_entry && line.key == key) {
        line.value = value;
        return;
      }
    }
    // The first matching section gets the new entry at its end, even when a later section of the
    // same name holds the key.
    s.lines.push_back({std::string(key), std::string(value), true});
    return;
  }
  sections_.push_back({std::string(section), true, {{std::string(key), std::string(value), true}}});
}

void IniDocument::remove_key(std::string_view section, std::string_view key) {
  for (auto& s : sections_) {
    if (!s.has_header || s.name != section) continue;
    std::erase_if(s.lines, [&](const IniLine& line) { return line.is_entry && line.key == key; });
  }
}

void IniDocument::remove_section(std::string_view section) {
  std::erase_if(sections_, [&](const IniSection& s) { return s.has_header && s.name == section; });
}

void IniDocument::replace_section(std::string_view section, const IniDocument& from) {
  const auto named = [&](const IniSection& s) { return s.has_header && s.name == section; };
  // Only sections after the first named one are removed, so its index stays the place.
  const auto at = std::find_if(sections_.begin(), sections_.end(), named) - sections_.begin();
  std::erase_if(sections_, named);
  std::vector<IniSection> replacement;
  // Headerless sections of `from` never match, so only named sections are copied.
  std::copy_if(from.sections_.begin(), from.sections_.end(), std::back_inserter(replacement),
               named);
  // With sections [A, N, B, N] and `from` holding N1 and N2: at is 1, erasing leaves [A, B], and
  // inserting gives [A, N1, N2, B]. With no N, at equals the size and the copies are appended.
  sections_.insert(sections_.begin() + at, replacement.begin(), replacement.end());
}

}  // namespace keyhooks
