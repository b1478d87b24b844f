/*
 * Turns command-line arguments into Flags, reading left to right and storing each value as soon as
 * it is parsed. A repeated flag therefore overrides its earlier value, and flags read before an
 * error stay set. Bad input goes through one helper that prints the message and the usage text to
 * stderr and yields the exit status.
 */
#include "app/flags.h"

#include <cstdio>

namespace corvantis::app {

std::string Usage() {
  return "Usage of corvantis:\n"
         "  -config string\n"
         "    \tпуть к config.yaml (по умолчанию — CWD/config.yaml)\n"
         "  -migrate-store string\n"
         "    \tскопировать хранилище SQLite (paths.db) в пустую базу PostgreSQL по URL и выйти\n"
         "  -noui\n"
         "    \tработать без графического окна (headless)\n"
         "  -version\n"
         "    \tпоказать версию и выйти\n";
}

namespace {
int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n%s", msg.c_str(), Usage().c_str());
  return 2;
}

// Writes out only when the word is recognised; a mixed spelling such as "tRUE" is refused.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

int ParseFlags(const std::vector<std::string>& args, Flags& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a plain argument and ends the parsing.
    if (a.size() < 2 || a[0] != '-') return -1;
    if (a == "--") return -1;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so a URL value may itself contain "=".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::fprintf(stderr, "%s", Usage().c_str());
      return 0;
    }
    if (name == "version" || name == "noui") {
      // A bare switch means true and never takes the next argument: in "-noui false", noui becomes
      // true and "false" stops the parsing.
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail("invalid boolean value \"" + value + "\" for -" + name);
      (name == "version" ? out.version : out.noui) = v;
    } else if (name == "config" || name == "migrate-store") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Steps past the value, which is taken even if it begins with "-".
        value = args[++i];
      }
      (name == "config" ? out.config : out.migrateStore) = value;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return -1;
}

}  // namespace corvantis::app
