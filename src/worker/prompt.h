#pragma once
// The fixed prompts of the pipeline's agents (dev, reviewer, post-mortem) and the review
// feedback block handed back to the dev agent.
#include <string>
#include <vector>

#include "base/error.h"
#include "model/status.h"
#include "storage/models.h"

namespace corvantis::worker {

struct DevPromptData {
  std::string Title;
  std::string Goal;
  std::vector<std::string> Repos;
  std::string Why;
  std::string AC;
  std::vector<storage::Step> Steps;
  std::vector<std::string> ReviewFeedback;
  std::string Branch;
};

struct ReviewPromptData {
  std::string Branch;
  std::string AC;
  std::string Diff;
};

struct PostMortemPromptData {
  std::string Title;
  std::string Goal;
  std::vector<std::string> Repos;
  std::string Why;
  std::string AC;
  model::Status Status;
  std::string Sessions;
};

// The renderers fill fixed texts and cannot fail.
std::string RenderDevPrompt(const std::string& title, const std::string& goal,
                            const std::vector<std::string>& repos,
                            const std::string& why, const std::string& ac,
                            const std::vector<storage::Step>& steps,
                            const std::vector<std::string>& reviewFeedback,
                            const std::string& branch);
// Takes the diff over (pass it with std::move): it is the bulk of the prompt.
std::string RenderReviewPrompt(const std::string& branch, const std::string& ac,
                               std::string diff);
std::string RenderPostMortemPrompt(const std::string& title, const std::string& goal,
                                   const std::vector<std::string>& repos,
                                   const std::string& why, const std::string& ac,
                                   const model::Status& status,
                                   const std::string& sessions);

// The block appended to the next dev prompt after a failed review; "" for no comments.
std::string reviewFeedbackText(const std::string& branch, const std::vector<std::string>& comments);

}  // namespace corvantis::worker
