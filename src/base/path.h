#pragma once
// Lexical path clean-up with the usual rules: one separator, no ".", ".." folded where it can be
// ("/.." stays "/", a relative path may climb above its start), "." for nothing left.
#include <string>
#include <string_view>

namespace corvantis::base {

std::string CleanPath(std::string_view path);
// base and rel joined by a separator, cleaned.
std::string JoinPath(std::string_view base, std::string_view rel);

}  // namespace corvantis::base
