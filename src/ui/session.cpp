/*
 * Addresses are built and recognised through one shared prefix, and the two session makers differ
 * in whose user id the tab carries.
 */
#include "ui/session.h"

#include "ui/texts.h"

namespace corvantis::ui {

chat::Address SessionAddress(int n) { return kAddressPrefix + std::to_string(n); }

// Checks the prefix only; whatever follows it is not examined.
bool IsDesktopAddress(std::string_view s) { return s.starts_with(kAddressPrefix); }

Session NewTaskSession(const chat::Address& address, const storage::Task& task) {
  Session s;
  s.UserID = task.ChatID;
  s.Address = address;
  s.Title = task.Title.empty() ? "Задача #" + std::to_string(task.ID) : task.Title;
  s.BoundTask = task.ID;
  return s;
}

Session NewFreeSession(const chat::Address& address) {
  Session s;
  s.UserID = address;
  s.Address = address;
  s.Title = "Новый чат";
  return s;
}

}  // namespace corvantis::ui
