#pragma once
// The definition files compiled into the program (the source file is generated at build time).
#include <span>
#include <string_view>

namespace corvantis::agents {

struct EmbeddedFile {
  std::string_view name;     // file name, e.g. "analyst.md"
  std::string_view content;  // the file's bytes
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace corvantis::agents
