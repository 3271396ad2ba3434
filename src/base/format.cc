/*
 * Scans printf-style formats for Sprintf: nextSpec copies literal text and hands back one
 * conversion at a time, and appendRest finishes the text once every argument is used.
 */
#include "base/format.h"

#include <cstring>

namespace zl::detail {

std::string_view nextSpec(std::string_view format, std::size_t& pos, std::string& out) {
  while (pos < format.size()) {
    char c = format[pos];
    if (c != '%') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 < format.size() && format[pos + 1] == '%') {
      out += '%';
      pos += 2;
      continue;
    }
    std::size_t start = pos++;
    // Flags, width, precision and length letters are skipped, and the first other character is the
    // verb: in "%-5.2f" the verb is 'f'.
    while (pos < format.size() && std::strchr("-+ #0123456789.*lhzjtL", format[pos]) != nullptr) {
      ++pos;
    }
    // A '%' with no verb after it is copied as literal text.
    if (pos >= format.size()) {
      out.append(format.substr(start));
      return {};
    }
    ++pos;  // the verb
    return format.substr(start, pos - start);
  }
  return {};
}

void appendRest(std::string_view format, std::size_t pos, std::string& out) {
  std::string_view spec;
  while (!(spec = nextSpec(format, pos, out)).empty()) {
    // Sprintf("%d %s", 1) gives "1 %!s(MISSING)".
    out += "%!" + std::string(1, spec.back()) + "(MISSING)";
  }
}

}  // namespace zl::detail
