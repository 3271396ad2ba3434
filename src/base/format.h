// printf-style texts. Besides the usual conversions, "%v" prints a value in its natural form
// (a list as "[a b c]", an Error as its text, a bool as true/false) and "%w" prints a wrapped
// error's text.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace zl {
namespace detail {

// Copies literal text of `format` from `pos` into `out` (turning "%%" into "%") up to the next
// conversion, and returns that conversion ("%-5.2f"), or an empty view at the end.
std::string_view nextSpec(std::string_view format, std::size_t& pos, std::string& out);
void appendRest(std::string_view format, std::size_t pos, std::string& out);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
std::string natural(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.message();
  } else if constexpr (std::is_same_v<T, OutsideText>) {
    return EscapeControl(v.text);
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      out += natural(item);
    }
    return out + "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

template <typename T>
void appendOne(std::string_view format, std::size_t& pos, std::string& out, const T& arg) {
  std::string_view spec = nextSpec(format, pos, out);
  if (spec.empty()) {
    out += "%!(EXTRA " + natural(arg) + ")";
    return;
  }
  char verb = spec.back();
  if (verb == 'v' || verb == 'w') {
    out += natural(arg);
    return;
  }
  try {
    if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, OutsideText> ||
                  IsVector<T>::value || std::is_same_v<T, bool>) {
      out += fmt::sprintf(std::string(spec), natural(arg));
    } else {
      out += fmt::sprintf(std::string(spec), arg);
    }
  } catch (const std::exception&) {
    out += "%!" + std::string(1, verb) + "(" + natural(arg) + ")";
  }
}

}  // namespace detail

// Formats like printf; never throws. A conversion whose argument does not fit prints as
// "%!d(value)" instead.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  std::size_t pos = 0;
  (detail::appendOne(format, pos, out, args), ...);
  detail::appendRest(format, pos, out);
  return out;
}

}  // namespace zl
