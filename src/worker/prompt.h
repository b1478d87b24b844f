#pragma once
// The fixed prompts of the pipeline's agents (dev, reviewer, post-mortem) and the review
// feedback block handed back to the dev agent.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/criteria.h"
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
// Takes the diff over (pass it with std::move): it is the bulk of the prompt. With criteria
// (numberCriteria) the reviewer is shown them numbered and asked to answer for each. checks, when
// not empty, stands before the diff (the repository's checks and how they went).
std::string RenderReviewPrompt(const std::string& branch, const std::string& ac, std::string diff,
                               const std::vector<std::string>& criteria = {}, const std::string& checks = {});
std::string RenderPostMortemPrompt(const std::string& title, const std::string& goal,
                                   const std::vector<std::string>& repos,
                                   const std::string& why, const std::string& ac,
                                   const model::Status& status,
                                   const std::string& sessions);

// The block appended to the next dev prompt after a failed review: the comments and the
// criteria the reviewer found not met, with its notes; "" when there is neither.
std::string reviewFeedbackText(const std::string& branch, const std::vector<std::string>& comments,
                               const std::vector<model::CriterionVerdict>& unmet = {});

// One comment of the team on a task's pull request.
struct PullRequestComment {
  std::string Repo;
  std::string Author;
  std::string Path;  // the file it is on, relative to the repository; empty: the whole request
  int64_t Line = 0;  // 0: none given
  std::string Text;
};

// The block a follow-up run's dev prompt carries after the instructions: the heading
// "Замечания к pull request:", one item per comment (author, where, text), and what to do.
std::string pullRequestFeedbackText(const std::string& branch, const std::vector<PullRequestComment>& comments);

}  // namespace corvantis::worker
