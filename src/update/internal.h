#pragma once
// Shared between the updater's own files only.
#include <cstdint>

#include "base/error.h"

namespace corvantis::update {

// Checksums and signatures are a line of text or 64 bytes.
inline constexpr std::uint64_t kMaxSmallFileBytes = 64ull << 10;

// The cause of a download stopped at limit bytes.
base::Error limitError(std::uint64_t limit);

}  // namespace corvantis::update
