#pragma once
// Small text helpers shared by the worker's files.
#include <string>
#include <string_view>

namespace corvantis::worker {

// How much of an agent's answer a log line keeps (its tail).
inline constexpr size_t kLogTail = 2000;

// The last n bytes of text behind the line "(вывод обрезан)", or text unchanged when it is not
// longer than n. The cut never starts inside a UTF-8 sequence, so the tail stays valid text.
std::string cutTail(const std::string& text, size_t n);

}  // namespace corvantis::worker
