#pragma once
// The dialogue core: turns one user message at a time into a reply and a change of the user's
// task. It keeps nothing in memory; the store holds the whole dialogue, so it survives restarts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/decider.h"
#include "events/event.h"
#include "events/store.h"
#include "model/status.h"
#include "storage/storage.h"

namespace corvantis::core {

inline const base::Error ErrDecideFailed = base::Error::New("D1: decide failed");

// The answer of every turn and command.
struct Result {
  std::string Reply;
  int64_t TaskID = 0;     // 0 when the reply is about no task
  model::Status Status;   // empty when no task was found
};

struct Core {
  std::shared_ptr<events::Store> Store;  // publishes what it commits
  std::shared_ptr<Decider> Decide;
  int MaxTurns = 15;            // user messages per dialogue before the decider is no longer asked; <= 0: no limit
  int MaxConfirmCycles = 3;     // carried for configuration; nothing consults it
  int MaxQuestionsPerTurn = 5;  // how many of the decider's questions one reply lists
  std::shared_ptr<LiveProber> Live;          // optional
  // Optional: "/retry N" of a task that ended "success" opens or updates its pull requests.
  std::shared_ptr<PullRequester> PullRequests;
  std::shared_ptr<events::Publisher> Events;  // optional
  // Optional: a setup problem the "/start" greeting names on a line of its own (empty: none).
  std::function<std::string()> Notice;

  // The single entry of the dialogue, called with the user's active task (or 0 for the
  // commands that name their task in the argument).
  [[nodiscard]] base::Result<Result> ProcessTurn(const base::ContextPtr& ctx, int64_t taskID,
                                                 std::string_view text) const;

 private:
  [[nodiscard]] base::Result<Result> handleTurn(const base::ContextPtr& ctx, storage::Task task,
                                                std::string_view text) const;
  [[nodiscard]] base::Result<Result> handleEdit(const base::ContextPtr& ctx, storage::Task task,
                                                std::string_view text) const;
  [[nodiscard]] base::Result<Result> handleConsent(const base::ContextPtr& ctx, storage::Task task) const;
  [[nodiscard]] base::Result<Result> runDecide(const base::ContextPtr& ctx, storage::Task task,
                                               bool force) const;
  [[nodiscard]] base::Error setStatus(const base::ContextPtr& ctx, storage::Task& task,
                                      const model::Status& status) const;
  void publish(const events::Event& ev) const;

  [[nodiscard]] base::Result<Result> handleCommand(const base::ContextPtr& ctx, int64_t taskID,
                                                   std::string_view text) const;
  [[nodiscard]] base::Result<Result> handleStart(const base::ContextPtr& ctx, int64_t taskID) const;
  [[nodiscard]] base::Result<Result> handleCancel(const base::ContextPtr& ctx, int64_t taskID) const;
  [[nodiscard]] base::Result<Result> handleSkip(const base::ContextPtr& ctx, int64_t taskID) const;
  [[nodiscard]] base::Result<Result> handleRetry(const base::ContextPtr& ctx, std::string_view arg) const;
  [[nodiscard]] base::Result<Result> handleStatus(const base::ContextPtr& ctx, std::string_view arg) const;
  [[nodiscard]] base::Result<Result> handleContinue(const base::ContextPtr& ctx, std::string_view arg) const;
};

// Pure pieces of the dialogue, kept free so they can be checked on their own.

// A consent word ("создавай", "ок", "go", ...) after trimming and lower-casing.
bool isConsent(std::string_view text);
// Copies every non-empty field of draft onto task; an empty value never clears anything.
void applyDraft(storage::Task& task, const storage::Task& draft);
// The reply listing at most limit of the decision's questions.
std::string buildAskReply(int limit, const Decision& decision);
// The draft shown to the user for consent.
std::string formatSummary(const storage::Task& task);
// A positive decimal task number made of ASCII digits only.
std::optional<int64_t> parseTaskID(std::string_view text);

// A text, trimmed, split at its first space after the first character: the command word,
// lower-cased, and the rest without surrounding white space. Only U+0020 separates, so
// "/status\t5" is one word. The one parser of every incoming text.
struct Command {
  std::string Word;
  std::string Arg;  // empty when nothing follows the word
};
Command ParseCommand(std::string_view text);

}  // namespace corvantis::core
