#pragma once
// Every text the window shows about tasks, traces, statuses and roles. Plain functions over
// plain records: no toolkit, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/models.h"

namespace corvantis::ui {

// "error", "warning", "debug" or "info" for a level word in any letter case and padding.
std::string NormalizeLogLevel(std::string_view level);

// One line per trace ("DEV: running (session s1)\n"), or "Нет активных агентов." without traces.
std::string StateText(const std::vector<storage::Trace>& traces);

// "<badge> #<id>: <from> → <to>".
std::string TaskStatusText(int64_t id, std::string_view from, std::string_view to);

// The icon of a task status; "•" for statuses without one of their own.
std::string StatusBadge(std::string_view status);

// "Цель: <goal>", then "\nРепозитории: a, b" when the task names repositories.
std::string TaskDetailText(const storage::Task& task);

// The title, or "(без названия)".
std::string TaskTitle(const storage::Task& task);

// What an empty chat tab says about how to begin.
std::string HowToStart();

// "<AGENT>: <status>".
std::string TraceLine(std::string_view agent, std::string_view status);

// "<AGENT> → <stage>".
std::string ActivityLine(std::string_view agent, std::string_view stage);

// Upper-cases UTF-8 text in every cased script; bytes that are not valid UTF-8 pass unchanged.
std::string UpperCase(std::string_view text);

// Keeps at most the last max bytes of text, starting on a character boundary (so a multi-byte
// character is dropped whole rather than cut). Returns whether anything was dropped.
bool CapTail(std::string& text, std::size_t max);

}  // namespace corvantis::ui
