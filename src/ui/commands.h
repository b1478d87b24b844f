#pragma once
// What a chat panel's buttons and entry submit: the dialogue commands and the consent word.
#include <cstdint>
#include <functional>
#include <string>

namespace corvantis::ui {

struct Commands {
  // Sends the text as if the user had typed it in the panel's tab.
  std::function<void(const std::string&)> Submit;

  void Start() const;
  void Cancel() const;
  void Skip() const;
  void Approve() const;
  // Nothing for an id of 0 or below (no task bound).
  void Retry(int64_t id) const;
  void Status(int64_t id) const;
  void Continue(int64_t id) const;
  void SendText(const std::string& text) const;
};

// An empty submit is replaced by one that does nothing.
Commands NewCommands(std::function<void(const std::string&)> submit);

}  // namespace corvantis::ui
