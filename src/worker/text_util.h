#pragma once
// Small text helpers shared by the worker's files.
#include <string>
#include <string_view>

namespace corvantis::worker {

// s without surrounding white space.
std::string trimSpace(std::string_view s);

// The last n bytes of text behind the line "(вывод обрезан)", or text unchanged when it is not
// longer than n. The cut never starts inside a UTF-8 sequence, so the tail stays valid text.
std::string cutTail(const std::string& text, size_t n);

}  // namespace corvantis::worker
