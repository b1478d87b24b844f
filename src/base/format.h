#pragma once
// Texts are built with fmt and format strings checked when compiling (Format, Err, Log): the
// number of "{}" fields must equal the number of arguments, and a printf verb left in the text
// does not compile. Error values print as their message; types with String() print as that;
// durations are not formattable (pass FormatDuration(d)), nor is %q (pass Quote(s)).
//
// Older printf-style formatting with the verbs used throughout the system's texts:
//   %s %v %d  the value as text     %q  double-quoted with escapes
//   %w        an error's message, and the error stays matchable as a wrapped cause
//   %T        the value's type name  %.0f a number rounded to an integer   %% a percent sign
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

std::string FormatDuration(std::chrono::nanoseconds d);

struct FmtArg {
  std::string text;
  double number = 0;
  bool isNumber = false;
  Error err;  // set for error arguments
  std::string typeName;
};

inline FmtArg ToFmtArg(const Error& e) { return FmtArg{e.Message(), 0, false, e, "error"}; }
inline FmtArg ToFmtArg(std::string_view s) { return FmtArg{std::string(s), 0, false, {}, "string"}; }
inline FmtArg ToFmtArg(const std::string& s) { return FmtArg{s, 0, false, {}, "string"}; }
inline FmtArg ToFmtArg(const char* s) { return FmtArg{s ? s : "", 0, false, {}, "string"}; }
inline FmtArg ToFmtArg(bool b) { return FmtArg{b ? "true" : "false", 0, false, {}, "bool"}; }
inline FmtArg ToFmtArg(char c) { return FmtArg{std::string(1, c), 0, false, {}, "char"}; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
FmtArg ToFmtArg(T v) {
  return FmtArg{std::to_string(v), static_cast<double>(v), true, {}, "int"};
}
FmtArg ToFmtArg(double v);
inline FmtArg ToFmtArg(float v) { return ToFmtArg(static_cast<double>(v)); }
template <class R, class P>
FmtArg ToFmtArg(std::chrono::duration<R, P> d) {
  return FmtArg{FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), 0, false, {},
                "time.Duration"};
}
// Anything with a String() method prints as that.
template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
FmtArg ToFmtArg(const T& v) {
  return FmtArg{v.String(), 0, false, {}, typeid(T).name()};
}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args,
                       std::vector<Error>* wrapped);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FmtArg>{ToFmtArg(args)...}, nullptr);
}

// Errorf builds an error whose message follows format; every %w argument is kept as a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> wrapped;
  std::string msg = FormatArgs(format, std::vector<FmtArg>{ToFmtArg(args)...}, &wrapped);
  return Error::Wrap(std::move(msg), std::move(wrapped));
}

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
