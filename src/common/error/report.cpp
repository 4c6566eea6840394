/*
 * Formats an Error and its chain of causes as the multi-line text printed when start-up fails.
 */
#include "common/error/report.hpp"

#include <cstdio>
#include <string_view>

namespace common {

namespace {

// Appends `text`, each line after the first indented by `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == '\n') out.append(indent);
  }
}

}  // namespace

std::string report(const Error& error) {
  std::string out = "Error: " + error.message;
  if (error.cause) {
    out.append("\n\nCaused by:");
    // Numbering is used only with two or more causes; for example, three causes print labels "
    // 0: ", "    1: " and "    2: ".
    const bool numbered = error.cause->cause != nullptr;
    int number = 0;
    for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
      out.push_back('\n');
      if (numbered) {
        char label[16];
        std::snprintf(label, sizeof label, "%5d: ", number++);
        out.append(label);
        // Seven blanks match the five-wide number plus ": ", so continuation lines align with the
        // message.
        append_indented(out, cause->message, "       ");
      } else {
        out.append("    ");
        append_indented(out, cause->message, "    ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace common
