#pragma once
// The only speaker of the agent server's HTTP API: sessions, prompts, message lists and the
// set of sessions still working.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "model/usage.h"

namespace corvantis::opencode {

// The failing operation ("connect", "create", "prompt", "messages", "active", "abort",
// "models-warmup", "models") and its cause. Found with base::As<ClientErr>; the error it travels in
// reads "opencode api <op>: <cause>" and wraps Err, so Is() sees through it.
struct ClientErr : base::ErrorPayload {
  std::string Op;
  base::Error Err;
};

[[nodiscard]] base::Error NewClientErr(std::string op, base::Error cause);

// The server's acknowledgement of a prompt.
struct Admitted {
  std::string ID;
  int64_t TimeCreated = 0;  // Unix ms; 0 when the answer had none
  // The prompt's place in its session's event stream; absent from a server without one.
  std::optional<int64_t> Seq;
};

// The server has no such event stream (404): an older release.
inline const base::Error ErrNoStream = base::Error::New("у агент-сервера нет потока событий");
// The server closed an event stream.
inline const base::Error ErrStreamEnded = base::Error::New("поток событий закрыт сервером");

// Prices of a model in dollars per million tokens, as the server's configuration gives them.
struct Prices {
  double Input = 0;
  double Output = 0;  // reasoning is priced as output
  double CacheRead = 0;
  double CacheWrite = 0;
  bool Any() const { return Input > 0 || Output > 0 || CacheRead > 0 || CacheWrite > 0; }
  // What u costs at these prices.
  double CostOf(const model::Usage& u) const;
};

struct ModelRef {
  std::string ProviderID;
  std::string ID;
  std::string Variant;
  // "provider/model" or "provider/model/variant".
  std::string String() const;
};

struct v2Part {
  std::string Type;
  std::string Text;
};

struct v2Error {
  std::string Type;
  std::string Message;
};

struct v2Time {
  std::optional<int64_t> Created;    // Unix ms
  std::optional<int64_t> Completed;  // Unix ms
};

struct V2Message {
  std::string ID;
  std::string Type;  // "user", "assistant", "system", "tool", or others to skip
  std::vector<v2Part> Content;
  std::string Text;  // a user message keeps its prompt here, not in Content
  std::optional<ModelRef> Model;
  std::string Finish;
  std::optional<v2Error> Error;
  v2Time Time;
  // Tokens and cost of an assistant message, as far as the server has reported them; absent
  // while it reports none (a step at work, a failed request).
  std::optional<model::Usage> Usage;

  // An error, a finish reason or a completion time marks the end of the message.
  bool Finished() const;
};

// The tokens and cost of an object with "tokens" and "cost" members (a message, the end of a
// step); absent when it has neither. Figures that cannot be read count as 0.
std::optional<model::Usage> UsageOf(const base::Json& m);

constexpr std::chrono::seconds kRequestTimeout{30};

// What a server offers to run agents on: its models as "provider/model", and the model its
// configuration chooses (empty: none chosen; absent: the server does not say).
struct ModelOffer {
  std::vector<std::string> Models;
  std::optional<std::string> Chosen;
};

// Why agents on a server with this offer cannot run, or may not; empty when they can.
std::string ModelNotice(const ModelOffer& offer);

// One connection target. Used by one run at a time.
class Client {
 public:
  std::string BaseURL;   // scheme, host and port, no trailing slash
  std::string Password;  // Basic auth with the user "opencode" when non-empty
  std::string Dir;       // sent as x-opencode-directory when non-empty
  std::shared_ptr<base::HttpClient> HTTP;  // made on first use with the 30 s limit
  // Pause before each of the two model-list warm-up requests after a session is created.
  std::chrono::milliseconds WarmupPause{2000};

  // New session for agent (empty: the server's default). Takes at least 2 * WarmupPause.
  [[nodiscard]] base::Result<std::string> CreateSession(const base::ContextPtr& ctx, const std::string& agent);
  // The prompt's text in the server's answer is not read (it is left out as it arrives).
  [[nodiscard]] base::Result<Admitted> Prompt(const base::ContextPtr& ctx, const std::string& sessionID,
                                              const std::string& text);
  // Newest first, at most 200. Without prompts, the text of every message comes back empty: a
  // user message repeats its whole prompt there (a large diff, for the reviewer), which is left
  // out while the answer arrives instead of being held and parsed on every poll.
  [[nodiscard]] base::Result<std::vector<V2Message>> Messages(const base::ContextPtr& ctx, const std::string& sessionID,
                                                              bool withPrompts = true);
  // Whether the session is still working.
  [[nodiscard]] base::Result<bool> Active(const base::ContextPtr& ctx, const std::string& sessionID);
  // The models the server offers and the one it is configured to use.
  [[nodiscard]] base::Result<ModelOffer> Models(const base::ContextPtr& ctx);
  // The prices of every configured model that has any, keyed "provider/model".
  [[nodiscard]] base::Result<std::map<std::string, Prices>> ModelPrices(const base::ContextPtr& ctx);
  // Reads the server-sent events at path (no overall time limit) and hands each event's data
  // to onEvent until the stream ends, the context ends, or no byte comes for silence (zero:
  // no such limit). Always returns an error: ErrStreamEnded for a clean end, a ClientErr op
  // (wrapping ErrNoStream for 404) for a refused stream, ClientErr "connect" for the rest.
  [[nodiscard]] base::Error Stream(const base::ContextPtr& ctx, const std::string& path, const std::string& op,
                                   const std::function<void(std::string_view data)>& onEvent,
                                   std::chrono::milliseconds silence = std::chrono::milliseconds(0));
  // Answers a permission request "reject", or rejects a question request, of a session.
  [[nodiscard]] base::Error RejectPermission(const base::ContextPtr& ctx, const std::string& sessionID,
                                             const std::string& requestID);
  [[nodiscard]] base::Error RejectQuestion(const base::ContextPtr& ctx, const std::string& sessionID,
                                           const std::string& requestID);
  // Asks the server to stop the session's turn; the answer is ignored.
  [[nodiscard]] base::Error Interrupt(const base::ContextPtr& ctx, const std::string& sessionID);

  // Turns each chunk of a 2xx answer's body into what Do keeps (appended to out).
  using BodyFilter = std::function<void(std::string_view chunk, std::string& out)>;

  // The request routine behind every operation: the body of a 2xx answer, or a ClientErr
  // ("connect" when nothing usable came back, op for any other status). The request body is
  // taken over, not copied.
  [[nodiscard]] base::Result<std::string> Do(const base::ContextPtr& ctx, const std::string& method,
                                             const std::string& path, const std::string& op,
                                             std::optional<std::string> body = std::nullopt,
                                             const BodyFilter& filter = {});
};

// The body of a prompt request, {"prompt":{"text":...}}. Bytes that are not UTF-8 become U+FFFD,
// so a file in a legacy 8-bit encoding in a diff cannot break the JSON.
std::string PromptBody(std::string_view text);

// A session id as one path segment: anything but letters, digits, "-", "_" and "~" is escaped,
// dots too, so an id can never reach another endpoint (curl would fold "..").
std::string PathSegment(const std::string& id);

}  // namespace corvantis::opencode
