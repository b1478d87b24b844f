#include "base/json.h"

#include <strings.h>

namespace corvantis::base {

const Json* FindCI(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), key.size()) == 0) return &*it;
  }
  return nullptr;
}

}  // namespace corvantis::base
