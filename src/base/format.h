#pragma once
// printf-style formatting with the verbs used throughout the system's texts:
//   %s %v %d  the value as text     %q  double-quoted with escapes
//   %w        an error's message, and the error stays matchable as a wrapped cause
//   %T        the value's type name  %.0f a number rounded to an integer   %% a percent sign
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Quote renders text in double quotes with escapes for quotes, backslashes, control characters
// and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace corvantis::base
