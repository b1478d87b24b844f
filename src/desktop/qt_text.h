#pragma once
// Our texts are UTF-8 std::strings; Qt holds UTF-16.
#include <QString>

#include <string_view>

namespace corvantis::desktop {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace corvantis::desktop
