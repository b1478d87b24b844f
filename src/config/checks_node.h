#pragma once
// Reading a checks list from a YAML node: shared by the repository file and the configuration.
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config/config.h"

namespace corvantis::config {

// list is the value of a `checks` key; source names where it came from in errors.
[[nodiscard]] base::Result<std::vector<CheckDef>> parseChecksNode(const YAML::Node& list, std::string_view source);

}  // namespace corvantis::config
