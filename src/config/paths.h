#pragma once
// Lexical path helpers with the usual clean rules (one separator, no ".", ".." folded).
#include <string>
#include <string_view>

namespace corvantis::config {

std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view base, std::string_view rel);

}  // namespace corvantis::config
