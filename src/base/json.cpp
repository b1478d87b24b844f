/*
 * Looks up an object member by key, scanning without regard to case only after the exact lookup
 * fails; a non-object gives nullptr.
 */
#include "base/json.h"

#include "base/text.h"

namespace corvantis::base {

const Json* FindCI(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace corvantis::base
