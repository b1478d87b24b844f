#pragma once
// Records shared by every chat channel, the router and the application.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvantis::chat {

// Both are opaque to the router and compared byte for byte.
using UserID = std::string;
using Address = std::string;

class Channel;

struct Option {
  std::string ID{};
  std::string Label{};
};

struct Message {
  std::string Text{};
  std::vector<Option> Options{};
  // Outgoing question: its id. Incoming message: the id of the question it answers, else empty.
  std::string QuestionID{};
};

struct Incoming {
  chat::UserID UserID{};
  chat::Address Address{};
  Message Msg{};
  std::shared_ptr<chat::Channel> Channel{};
};

using Handler = std::function<void(Incoming)>;

struct Route {
  chat::Address Address{};
  std::shared_ptr<chat::Channel> Channel{};
};

struct PendingQ {
  chat::UserID UserID{};
  // Only a message from this address answers the question.
  Address AnswerAddr{};
  Message Msg{};
};

// A chat channel: the desktop window, the Telegram bot.
class Channel {
 public:
  virtual ~Channel() = default;
  [[nodiscard]] virtual base::Error Ask(const base::ContextPtr& ctx, const Address& addr, const Message& msg) = 0;
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual void OnMessage(Handler handler) = 0;
  [[nodiscard]] virtual base::Error Run(const base::ContextPtr& ctx) = 0;
  [[nodiscard]] virtual base::Error Send(const base::ContextPtr& ctx, const Address& addr, const Message& msg) = 0;
  // The reply being written to addr, as it grows; an empty text ends it (the reply itself comes
  // by Send). A channel that cannot show it ignores it. Must return quickly.
  virtual void Draft(const Address& /*addr*/, const std::string& /*soFar*/) {}
};

inline const base::Error ErrRouteNotFound = base::Error::New("chat: route not found for user");
inline const base::Error ErrSendFailed = base::Error::New("chat: send failed");
inline const base::Error ErrQuestionPending = base::Error::New("chat: pending question already open");

}  // namespace corvantis::chat
