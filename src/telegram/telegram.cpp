#include "telegram/telegram.h"

#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "telegram/html.h"

namespace corvantis::telegram {

namespace {

using base::Json;

// The chat id an address names; an address without the prefix is taken as the id itself.
std::string chatOf(const chat::Address& addr) {
  return addr.starts_with(kAddressPrefix) ? addr.substr(kAddressPrefix.size()) : addr;
}

constexpr std::size_t kMaxText = 4000;
constexpr const char* kTokenMask = "***";

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Reads an int64 member; absent or null reads as 0.
base::Error readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = base::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return base::Err("telegram: decode: {} is not an integer", key);
  out = v->get<int64_t>();
  return {};
}

base::Error readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::FindCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Err("telegram: decode: {} is not a string", key);
  out = v->get<std::string>();
  return {};
}

base::Error decodeMessage(const Json& m, TgMessage& out) {
  if (!m.is_object()) return base::Error::New("telegram: decode: message is not an object");
  if (auto err = readInt(m, "message_id", out.messageID)) return err;
  if (auto err = readString(m, "text", out.text)) return err;
  if (const Json* chat = base::FindCI(m, "chat"); chat && !chat->is_null()) {
    if (!chat->is_object()) return base::Error::New("telegram: decode: chat is not an object");
    if (auto err = readInt(*chat, "id", out.chatID)) return err;
  }
  return {};
}

// The offset that confirms id; a server sending the largest id gets it back, not an overflow.
int64_t after(int64_t id) { return id == std::numeric_limits<int64_t>::max() ? id : id + 1; }

// One element of "result"; a failure marks the update unreadable instead of failing the batch.
TgUpdate decodeUpdate(const Json& u) {
  TgUpdate upd;
  if (!u.is_object()) {
    upd.hasID = false;
    upd.unreadable = base::Error::New("telegram: decode: update is not an object");
    return upd;
  }
  if (auto err = readInt(u, "update_id", upd.updateID)) {
    upd.hasID = false;
    upd.unreadable = err;
    return upd;
  }
  if (const Json* m = base::FindCI(u, "message"); m && !m->is_null()) {
    TgMessage msg;
    if (auto err = decodeMessage(*m, msg)) {
      upd.unreadable = err;
      return upd;
    }
    upd.message = std::move(msg);
  }
  return upd;
}

}  // namespace

base::Result<std::vector<TgUpdate>> DecodeUpdates(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error::New("telegram: decode: answer is not JSON"));
  if (!j.is_object()) return base::Fail(base::Error::New("telegram: decode: answer is not an object"));

  bool ok = false;
  if (const Json* v = base::FindCI(j, "ok"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail(base::Error::New("telegram: decode: ok is not a boolean"));
    ok = v->get<bool>();
  }
  std::string description;
  if (auto err = readString(j, "description", description)) return base::Fail(err);

  std::vector<TgUpdate> updates;
  if (const Json* result = base::FindCI(j, "result"); result && !result->is_null()) {
    if (!result->is_array()) return base::Fail(base::Error::New("telegram: decode: result is not a list"));
    updates.reserve(result->size());
    for (const Json& u : *result) updates.push_back(decodeUpdate(u));
  }
  if (!ok) return base::Fail(base::Err("telegram API error: {}", description));
  return updates;
}

Channel::Channel(std::string token, std::string chatID, std::chrono::nanoseconds pollDur, std::string baseURL,
                 std::chrono::nanoseconds errorPause)
    : token_(std::move(token)),
      client_(std::chrono::seconds(60)),
      pollDur_(pollDur),
      apiURL_(trimSlash(std::move(baseURL)) + "/bot" + token_ + "/"),
      chatID_(std::move(chatID)),
      errorPause_(errorPause) {}

std::shared_ptr<Channel> New(std::string token, std::string chatID, std::chrono::nanoseconds pollDur,
                             std::string baseURL, std::chrono::nanoseconds errorPause) {
  return std::make_shared<Channel>(std::move(token), std::move(chatID), pollDur, std::move(baseURL), errorPause);
}

std::string Channel::masked(std::string text) const {
  if (token_.empty()) return text;
  const std::string_view mask = kTokenMask;
  for (auto pos = text.find(token_); pos != std::string::npos; pos = text.find(token_, pos + mask.size())) {
    text.replace(pos, token_.size(), mask);
  }
  return text;
}

base::Error Channel::masked(const base::Error& err) const {
  if (!err || token_.empty()) return err;
  bool anywhere = false;
  std::vector<base::Error> causes;
  for (const auto& c : err.Causes()) {
    causes.push_back(masked(c));
    if (!(causes.back() == c)) anywhere = true;
  }
  if (!anywhere && err.Message().find(token_) == std::string::npos) return err;  // keeps its identity
  return base::Error::Wrap(masked(err.Message()), std::move(causes));
}

void Channel::OnMessage(chat::Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

base::Error Channel::Close() { return {}; }

base::Error Channel::Run(const base::ContextPtr& ctx) {
  int64_t offset = 0;
  // One poll and its updates; an error is returned only once ctx has ended.
  auto pollOnce = [&]() -> base::Error {
    auto updates = getUpdates(ctx, offset, 30);
    if (!updates) {
      if (ctx->Done()) return ctx->Err();
      base::Log("telegram: getUpdates error: {} (offset={})", updates.error(), offset);
      // Interrupted by shutdown; the next request then fails and ends the loop.
      ctx->SleepFor(errorPause_);
      return {};
    }
    for (const auto& u : *updates) {
      // The offset moves past every update before it is handled, so one that cannot be read or
      // handled is never asked for again.
      if (u.hasID) {
        offset = after(u.updateID);
      } else if (offset > 0) {
        offset = after(offset);  // update ids run on one by one
      }
      if (u.unreadable) {
        if (u.hasID) {
          base::Log("telegram: update {} skipped: {}", u.updateID, u.unreadable);
        } else {
          base::Log("telegram: update skipped: {} (offset={})", u.unreadable, offset);
        }
        continue;
      }
      if (u.message) handleUpdate(ctx, u);
    }
    if (updates->empty()) ctx->SleepFor(pollDur_);
    return {};
  };
  for (;;) {
    std::string failure;
    try {
      if (auto err = pollOnce()) return err;
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (ctx->Done()) return ctx->Err();
    base::Log("telegram: polling failed: {} (offset={})", masked(failure), offset);
    ctx->SleepFor(errorPause_);
  }
}

base::Result<std::vector<TgUpdate>> Channel::getUpdates(const base::ContextPtr& ctx, int64_t offset, int timeout) {
  base::HttpRequest req;
  req.method = "GET";
  // The list goes out as written, brackets and quotes unencoded.
  req.url = apiURL_ + base::Format("getUpdates?offset={}&timeout={}&allowed_updates=[\"message\"]", offset, timeout);
  auto res = client_.Do(ctx, req);
  if (!res) return base::Fail(masked(res.error()));
  auto updates = DecodeUpdates(res->body);
  if (!updates) return base::Fail(masked(updates.error()));
  return updates;
}

void Channel::handleUpdate(const base::ContextPtr&, const TgUpdate& update) {
  chat::Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler || !update.message) return;
  std::string chatID = std::to_string(update.message->chatID);
  // Only the owner chat reaches the system.
  if (chatID != chatID_) return;
  chat::Incoming in;
  in.UserID = chatID;
  in.Address = AddressOf(chatID);
  in.Msg.Text = update.message->text;
  in.Channel = weak_from_this().lock();  // empty unless made by New; the router then reports it
  handler(std::move(in));
}

base::Error Channel::Send(const base::ContextPtr&, const chat::Address& addr, const chat::Message& msg) {
  std::string chatID = chatOf(addr);
  return sendMsg(chatID, formatOutgoing(msg.Text, msg.Options, msg.QuestionID));
}

base::Error Channel::Ask(const base::ContextPtr& ctx, const chat::Address& addr, const chat::Message& msg) {
  return Send(ctx, addr, msg);
}

base::Error Channel::Typing(const chat::Address& addr) {
  std::string chatID = chatOf(addr);
  Json body = {{"action", "typing"}, {"chat_id", base::ToValidUTF8(chatID)}};
  base::HttpRequest req;
  req.method = "POST";
  req.url = apiURL_ + "sendChatAction";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto res = client_.Do(base::Background(), req);
  if (!res) return base::Err("{}: sendChatAction: {}", chat::ErrSendFailed, masked(res.error()));
  if (res->status == 200) return {};
  return base::Err("{}: sendChatAction HTTP {}: {}", chat::ErrSendFailed, res->status, masked(res->body));
}

base::Error Channel::sendMsg(const std::string& chatID, const std::string& text) {
  // formatOutgoing already made the text valid UTF-8; the chat id comes from the configuration.
  Json body = {{"chat_id", base::ToValidUTF8(chatID)}, {"parse_mode", "HTML"}, {"text", cutFormatted(text, kMaxText)}};
  base::HttpRequest req;
  req.method = "POST";
  req.url = apiURL_ + "sendMessage";
  req.headers = {{"Content-Type", "application/json"}};
  // Keys come out sorted, which is the order chat_id, parse_mode, text.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Not bound to the caller's context: the client's own time limit applies.
  auto res = client_.Do(base::Background(), req);
  if (!res) return base::Err("{}: sendMessage: {}", chat::ErrSendFailed, masked(res.error()));
  if (res->status == 200) return {};
  return base::Err("{}: sendMessage HTTP {}: {}", chat::ErrSendFailed, res->status, masked(res->body));
}

}  // namespace corvantis::telegram
