#pragma once
// Environment references in the raw configuration text: ${NAME}, ${NAME:-fallback}, $NAME and
// the single-character forms ($1, $$, $?...), replaced before the text is read as YAML.
#include <string>
#include <string_view>

namespace corvantis::config {

// The value a reference stands for: the variable's non-empty value, else the text after the
// first ":-" when there is one, else empty.
std::string envLookup(std::string_view ref);

std::string expandEnvRefs(std::string_view text);

}  // namespace corvantis::config
