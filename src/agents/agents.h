#pragma once
// The five agent definition files carried inside the program and written into the agent
// server's directory at every start.
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::agents {

// Agent names in the order their files are written; each file is the name plus ".md".
inline constexpr std::array<std::string_view, 5> kAgentNames = {"analyst", "dev", "reviewer", "chat",
                                                                "postmortem"};

// The carried text of one definition file (e.g. "dev.md").
[[nodiscard]] base::Result<std::string_view> Embedded(std::string_view fileName);

// Writes every definition into dir/agents (created with its parents), replacing files already
// there. The first failure is returned unchanged; files written before it stay.
[[nodiscard]] base::Error WriteTo(const std::string& dir);

// The start-up step: writes the definitions under "<worktree>/.opencode" and logs it.
[[nodiscard]] base::Error EnsureAgentsDir(const std::string& worktree);

}  // namespace corvantis::agents
