#pragma once
// Turning chat messages into Telegram HTML texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chat/records.h"

namespace corvantis::telegram {

// Escapes &, < and >; a byte that is not valid UTF-8 becomes U+FFFD.
std::string escapeHTML(std::string_view text);

// The escaped text, and with options an empty line and one numbered bold line per option.
std::string formatOutgoing(std::string_view text, const std::vector<chat::Option>& options,
                           std::string_view questionID);

// Cuts formatted text to at most limit bytes without leaving a broken entity or tag behind.
std::string cutFormatted(std::string_view formatted, std::size_t limit);

}  // namespace corvantis::telegram
