#pragma once
// Shared between the updater's own files only.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/updater.h"

namespace corvantis::update {

// Checksums and signatures are a line of text or 64 bytes.
inline constexpr std::uint64_t kMaxSmallFileBytes = 64ull << 10;

// The cause of a download stopped at limit bytes.
base::Error limitError(std::uint64_t limit);

// The registry's list of the package's versions.
std::string versionsURL(const UpdaterOptions& opts);
// A file of one version of the package.
std::string fileURL(const UpdaterOptions& opts, std::string_view version, std::string_view file);

// 64 lowercase hexadecimal digits of the SHA-256 digest.
std::string sha256hex(std::string_view bytes);
// Letters, digits, "-" and "." stay; every other byte becomes "_"; empty becomes "unknown".
std::string sanitizeVer(std::string_view version);
// ".corvantis.<sanitized version>.new": a verified download waiting for the next start.
std::string pendingName(std::string_view version);
// True for the temporary names downloads are written to.
bool isPartName(std::string_view name);
// Installs the first pending file of dir (by name) whose SHA-256 matches its line in record as
// exe, keeping the old one as ".corvantis.old". Pending files without a matching line are
// removed, and the returned error names them (after the install, when there was one).
[[nodiscard]] base::Error applySwap(const std::string& dir, const std::string& exe, const std::string& record);
// Records name's SHA-256 in record (created 0600, a link in its place replaced).
[[nodiscard]] base::Error recordPending(const std::string& record, const std::string& name, const std::string& sum);
// Removes download leftovers from dir; returns how many were removed.
int removeStaleParts(const std::string& dir);

}  // namespace corvantis::update
