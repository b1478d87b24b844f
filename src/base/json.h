#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

namespace corvantis::base {

using Json = nlohmann::json;

// Member of obj whose key equals key ignoring ASCII letter case (an exact match wins); nullptr if none.
const Json* FindCI(const Json& obj, std::string_view key);

}  // namespace corvantis::base
