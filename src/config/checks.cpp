/*
 * Turns YAML into check definitions, stopping at the first bad entry. ParseChecksFile loads the
 * text and passes its checks value to parseChecksNode, which can also be given a node directly.
 * Each entry goes through parseEntry, whose errors know only the key at fault; the caller adds the
 * source, the entry's number and its line.
 */
#include "config/checks.h"

#include "base/format.h"
#include "base/text.h"
#include "config/checks_node.h"

namespace corvantis::config {

namespace {

std::string lineOf(const YAML::Node& n) {
  // yaml-cpp counts lines from zero, hence the added one; a node without a position adds nothing
  // to the message.
  const YAML::Mark m = n.Mark();
  return m.is_null() ? std::string() : base::Format(" (строка {})", m.line + 1);
}

// A scalar's text, or an error naming the key.
base::Result<std::string> oneLine(const YAML::Node& v, std::string_view key) {
  if (!v.IsScalar()) return base::Fail(base::Err("{}: ожидается строка", key));
  std::string text(base::TrimSpace(v.Scalar()));
  if (text.empty()) return base::Fail(base::Err("{}: пусто", key));
  return text;
}

base::Result<CheckDef> parseEntry(const YAML::Node& e) {
  CheckDef c;
  if (e.IsScalar()) {
    auto run = oneLine(e, "команда");
    if (!run) return base::Fail(run.error());
    c.Run = *run;
    c.Name = c.Run;
    return c;
  }
  if (!e.IsMap()) return base::Fail(base::Error::New("ожидается команда или {name, run, timeout}"));
  for (const auto& kv : e) {
    // A key that is not a scalar becomes an empty string and so ends in the unknown key error
    // below.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    if (key == "run") {
      auto run = oneLine(kv.second, "run");
      if (!run) return base::Fail(run.error());
      c.Run = *run;
    } else if (key == "name") {
      auto name = oneLine(kv.second, "name");
      if (!name) return base::Fail(name.error());
      // oneLine has already trimmed the ends, so only a line break inside the name is refused; run
      // has no such limit and may be a multi-line script.
      if (name->find('\n') != std::string::npos) return base::Fail(base::Error::New("name: одна строка"));
      c.Name = *name;
    } else if (key == "timeout") {
      auto text = oneLine(kv.second, "timeout");
      if (!text) return base::Fail(text.error());
      auto d = Duration::Parse(*text);
      if (!d) return base::Fail(base::Err("timeout: {}", d.error()));
      // Zero is refused because a zero Timeout in CheckDef already means that checks.timeout
      // applies.
      if (d->Nanoseconds() <= 0) return base::Fail(base::Err("timeout: {}: должно быть больше нуля", *text));
      c.Timeout = *d;
    } else {
      // A misspelt key would quietly drop what it meant to say.
      return base::Fail(base::Err("неизвестный ключ {} (есть name, run, timeout)", base::Quote(key)));
    }
  }
  // oneLine refuses blank text, so Run is empty here only when the mapping has no run key.
  if (c.Run.empty()) return base::Fail(base::Error::New("нет run"));
  if (c.Name.empty()) c.Name = c.Run;
  return c;
}

}  // namespace

base::Result<std::vector<CheckDef>> parseChecksNode(const YAML::Node& list, std::string_view source) {
  std::vector<CheckDef> out;
  // A missing key and a key with no value both mean no checks, not an error.
  if (!list.IsDefined() || list.IsNull()) return out;
  if (!list.IsSequence()) {
    return base::Fail(base::Err("{}: checks{}: ожидается список", source, lineOf(list)));
  }
  int i = 0;
  for (const auto& e : list) {
    ++i;
    auto c = parseEntry(e);
    if (!c) return base::Fail(base::Err("{}: проверка {}{}: {}", source, i, lineOf(e), c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::vector<CheckDef>> ParseChecksFile(std::string_view text, std::string_view source) {
  // yaml-cpp throws on malformed text; the catch turns that into an error result that names the
  // source.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return std::vector<CheckDef>{};
    if (!root.IsMap()) return base::Fail(base::Err("{}: ожидается словарь с ключом checks", source));
    return parseChecksNode(root["checks"], source);
  } catch (const std::exception& e) {
    return base::Fail(base::Err("{}: {}", source, e.what()));
  }
}

}  // namespace corvantis::config
