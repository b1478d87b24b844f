#pragma once
// One chat tab of the window and the addresses tabs are reached at.
#include <cstdint>
#include <string>

#include "chat/records.h"
#include "storage/models.h"

namespace corvantis::ui {

// Every tab's address is this prefix and the tab's session number.
inline constexpr char kAddressPrefix[] = "ui://sess-";

struct Session {
  chat::UserID UserID{};
  chat::Address Address{};
  std::string Title{};
  int64_t BoundTask = 0;  // 0: a free chat not bound to a task
};

// "ui://sess-<n>".
chat::Address SessionAddress(int n);
// Whether a user id or address was made by a desktop tab.
bool IsDesktopAddress(std::string_view s);

// A tab showing a task: it talks as the task's owner.
Session NewTaskSession(const chat::Address& address, const storage::Task& task);
// A free chat: its own address is its user id.
Session NewFreeSession(const chat::Address& address);

}  // namespace corvantis::ui
