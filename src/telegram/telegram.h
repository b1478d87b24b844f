#pragma once
// The Telegram bot as a chat channel: long polling for the owner chat's messages and
// sendMessage with HTML texts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "chat/records.h"

namespace corvantis::telegram {

inline constexpr const char* kDefaultAPIURL = "https://api.telegram.org";
// How long the channel waits after a failed poll before the next one.
inline constexpr std::chrono::nanoseconds kErrorPause = std::chrono::seconds(5);

// The router's address of a Telegram chat: "tg://" and the chat id.
inline constexpr std::string_view kAddressPrefix = "tg://";
inline chat::Address AddressOf(std::string_view chatID) { return std::string(kAddressPrefix).append(chatID); }

// What getUpdates yields: the fields of an update this channel reads.
struct TgMessage {
  int64_t messageID = 0;
  std::string text{};
  int64_t chatID = 0;
};
struct TgUpdate {
  int64_t updateID = 0;
  std::optional<TgMessage> message{};
  // Why this update could not be read (message is then empty); the rest of its batch is not
  // affected by it.
  base::Error unreadable{};
  // False when not even "update_id" could be read.
  bool hasID = true;
};

// Decodes a getUpdates answer. The envelope must be sound (JSON object, boolean "ok", a list
// in "result"; "ok": false gives "telegram API error: <description>"), but each update is read
// on its own: one that does not decode is returned with `unreadable` set.
[[nodiscard]] base::Result<std::vector<TgUpdate>> DecodeUpdates(std::string_view body);

class Channel : public chat::Channel, public std::enable_shared_from_this<Channel> {
 public:
  // baseURL is the Bot API endpoint without the "/bot<token>/" part.
  Channel(std::string token, std::string chatID, std::chrono::nanoseconds pollDur,
          std::string baseURL = kDefaultAPIURL, std::chrono::nanoseconds errorPause = kErrorPause);

  [[nodiscard]] base::Error Ask(const base::ContextPtr& ctx, const chat::Address& addr,
                                const chat::Message& msg) override;
  [[nodiscard]] base::Error Close() override;
  void OnMessage(chat::Handler handler) override;
  // Polls until ctx ends and returns its error then.
  [[nodiscard]] base::Error Run(const base::ContextPtr& ctx) override;
  [[nodiscard]] base::Error Send(const base::ContextPtr& ctx, const chat::Address& addr,
                                 const chat::Message& msg) override;

  // Shows "typing…" in the chat for a few seconds (or until the next message arrives there).
  [[nodiscard]] base::Error Typing(const chat::Address& addr);

 private:
  [[nodiscard]] base::Result<std::vector<TgUpdate>> getUpdates(const base::ContextPtr& ctx, int64_t offset,
                                                               int timeout);
  void handleUpdate(const base::ContextPtr& ctx, const TgUpdate& update);
  [[nodiscard]] base::Error sendMsg(const std::string& chatID, const std::string& text);
  // The error with the token replaced by a mask wherever it appears.
  base::Error masked(const base::Error& err) const;
  std::string masked(std::string text) const;

  const std::string token_;
  base::HttpClient client_;
  const std::chrono::nanoseconds pollDur_;
  const std::string apiURL_;  // base + "/bot" + token + "/"
  const std::string chatID_;
  const std::chrono::nanoseconds errorPause_;

  std::mutex mu_;  // guards handler_
  chat::Handler handler_;
};

std::shared_ptr<Channel> New(std::string token, std::string chatID, std::chrono::nanoseconds pollDur,
                             std::string baseURL = kDefaultAPIURL, std::chrono::nanoseconds errorPause = kErrorPause);

}  // namespace corvantis::telegram
