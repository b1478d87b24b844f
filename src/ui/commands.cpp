/*
 * Turns button presses and entered text into strings for one callback, so a command travels the
 * same way as text the user types.
 */
#include "ui/commands.h"

#include "ui/texts.h"

namespace corvantis::ui {

Commands NewCommands(std::function<void(const std::string&)> submit) {
  if (!submit) submit = [](const std::string&) {};
  return Commands{std::move(submit)};
}

namespace {
// A Commands filled in by hand may have an empty Submit; calling an empty std::function throws, so
// the text is dropped here instead.
void submit(const Commands& c, const std::string& text) {
  if (c.Submit) c.Submit(text);
}
}  // namespace

void Commands::Start() const { submit(*this, "/start"); }
void Commands::Cancel() const { submit(*this, "/cancel"); }
void Commands::Skip() const { submit(*this, "/skip"); }
void Commands::Approve() const { submit(*this, "создавай"); }
void Commands::Retry(int64_t id) const {
  if (id > 0) submit(*this, "/retry " + std::to_string(id));
}
void Commands::Status(int64_t id) const { submit(*this, "/status " + std::to_string(id)); }
void Commands::Continue(int64_t id) const { submit(*this, "/continue " + std::to_string(id)); }
void Commands::SendText(const std::string& text) const { submit(*this, text); }

}  // namespace corvantis::ui
