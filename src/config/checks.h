#pragma once
// The checks a repository's change must pass before review: commands named in `.corvantis.yml`
// at the repository's root, or in the configuration's `repos.<name>.checks` (same shape).
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace corvantis::config {

// Parses the text of a `.corvantis.yml`: its `checks:` list, whose entries are a shell command
// ("make test") or a mapping {name, run, timeout}. A file without `checks` has none. source
// names the file in errors, which also name the entry ("api/.corvantis.yml: проверка 2 …").
[[nodiscard]] base::Result<std::vector<CheckDef>> ParseChecksFile(std::string_view text, std::string_view source);

}  // namespace corvantis::config
