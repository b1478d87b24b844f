#pragma once
// Texts are built with fmt and format strings checked when compiling (Format, Err, Log): the
// number of "{}" fields must equal the number of arguments, and a printf verb left in the text
// does not compile. Error values print as their message; types with String() print as that;
// durations are not formattable (pass FormatDuration(d) of base/duration.h), nor is %q (pass Quote(s)).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace corvantis::base {

namespace detail {
// The automatic fields a format string asks for, or -1 when a printf verb is left in it.
consteval int FieldsOf(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '{') {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        ++i;
        continue;
      }
      ++n;  // a nested field ({:{}}) takes an argument too
    } else if (c == '%' && i + 1 < s.size()) {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == '.' || s[j] == 'l' || (s[j] >= '0' && s[j] <= '9'))) ++j;
      if (j == s.size()) continue;
      std::string_view verbs = (j == i + 1) ? "svdqwTc%" : "dfsxc";
      if (verbs.find(s[j]) != std::string_view::npos) return -1;
    }
  }
  return n;
}
// Not constexpr: reaching it while checking a format string stops the compilation.
inline void FormatFieldsDifferFromArguments() {}
}  // namespace detail

template <class... A>
struct CheckedFormat {
  fmt::format_string<A...> str;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& s) : str(s) {
    if (detail::FieldsOf(std::string_view(s)) != static_cast<int>(sizeof...(A)))
      detail::FormatFieldsDifferFromArguments();
  }
};
template <class... A>
using FormatString = CheckedFormat<std::type_identity_t<A>...>;

template <class... A>
std::string Format(FormatString<A...> f, A&&... args) {
  return fmt::format(f.str, std::forward<A>(args)...);
}

namespace detail {
inline void KeepCause(std::vector<Error>& causes, const Error& e) {
  if (e) causes.push_back(e);
}
template <class T>
void KeepCause(std::vector<Error>&, const T&) {}
}  // namespace detail

// An error with the formatted message; every Error argument stays matchable by Is as a cause.
// To print an error's text without keeping it, pass its Message().
template <class... A>
Error Err(FormatString<A...> f, A&&... args) {
  std::vector<Error> causes;
  (detail::KeepCause(causes, args), ...);
  return Error::Wrap(fmt::format(f.str, std::forward<A>(args)...), std::move(causes));
}

// err as one of sentinel's kind: named once, however many layers pass it up.
Error Under(const Error& sentinel, const Error& err);

// Quote renders text in double quotes with escapes for quotes, backslashes, control characters
// and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace corvantis::base

template <>
struct fmt::formatter<corvantis::base::Error> : fmt::formatter<std::string_view> {
  auto format(const corvantis::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
