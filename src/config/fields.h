#pragma once
// The one table of configuration leaves: YAML key, where the value lives, default text and
// environment variable. Decoding, defaults and overrides all walk it, so a key is declared once.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace corvantis::config {

// A leaf of one particular record.
using LeafRef = std::variant<std::string*, Duration*, int*, bool*, double*>;

struct Field {
  std::string_view key;  // dotted YAML path, e.g. "opencode.serve.port"
  std::string_view def;  // default text; empty: none
  std::string_view env;  // environment variable; empty: none
  LeafRef (*leaf)(Config&);
  // A zero written in the file is a value of its own ("0 = off"): the default is set before the
  // file is read, not where the leaf is found zero afterwards.
  bool zeroIsValue = false;
};

// Every leaf in declaration order.
std::span<const Field> fieldTable();

// Visits every leaf of cfg in declaration order.
void walk(Config& cfg, const std::function<void(const Field&, LeafRef)>& action);

// Sets a leaf from text by its type (duration text, text unchanged, decimal integer, boolean,
// decimal number);
// false when the text cannot be read, leaving the leaf unchanged.
bool setFromText(LeafRef leaf, std::string_view text);

bool isZero(LeafRef leaf);

// Defaults of the zeroIsValue leaves, before the file is decoded.
void presetDefaults(Config& cfg);
// Defaults of the other leaves that are still zero.
void applyDefaults(Config& cfg);
// A value that cannot be read is an error naming the variable, as a bad value in the file is.
[[nodiscard]] base::Error applyEnvOverrides(Config& cfg);

}  // namespace corvantis::config
