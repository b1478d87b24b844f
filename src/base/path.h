#pragma once
// Lexical path clean-up with the usual rules: one separator, no ".", ".." folded where it can be
// ("/.." stays "/", a relative path may climb above its start), "." for nothing left.
#include <string>
#include <string_view>

namespace corvantis::base {

std::string CleanPath(std::string_view path);
// base and rel joined by a separator, cleaned.
std::string JoinPath(std::string_view base, std::string_view rel);

}  // namespace corvantis::base

#include "base/error.h"

namespace corvantis::base {

// Checks that every part of rel that exists under root is a real directory, reached without a
// symbolic link (root itself may be one): a program working under root then stays under it.
// mustExist: the whole of rel must exist. rel is relative and has no ".." part.
[[nodiscard]] Error CheckRealDirBeneath(const std::string& root, const std::string& rel, bool mustExist);

// Like `mkdir -p`: creates path and its missing parents, each 0755 less the umask; an existing
// directory keeps its mode, anything else in the way is an error. An empty path is nothing to do.
[[nodiscard]] Error MakeDirs(const std::string& path);

// The running program's file, as the kernel names it.
[[nodiscard]] Result<std::string> ExecutablePath();

// Writes all of text to fd; 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text);

// Replaces path with text, readable by its owner only: written to path + ".tmp" (created anew
// 0600; a link found there is removed, never followed) and renamed over path, so a reader
// never sees half of it and a link at path is replaced rather than written through.
[[nodiscard]] Error WriteOwnerOnly(const std::string& path, std::string_view text);

}  // namespace corvantis::base
