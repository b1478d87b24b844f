#include "opencode/client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "opencode/events.h"

namespace corvantis::opencode {

using base::Err;
using base::Error;
using base::Fail;
using base::Json;
using base::Result;

namespace {

constexpr size_t kStatusBodyLimit = 300;

// Strict typing of the members we read; unknown members are ignored, null counts as absent.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

[[noreturn]] void typeMismatch(const std::string& path, const char* want, const Json& got) {
  throw DecodeError(base::Format("{}: expected {}, got {}", path, want, kindOf(got)));
}

// The member or nullptr when absent or null; keys match ignoring case like the server's peers do.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = base::FindCI(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string str(const Json& obj, std::string_view key, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) typeMismatch(path + "." + std::string(key), "string", *v);
  return v->get<std::string>();
}

std::optional<int64_t> int64(const Json& obj, std::string_view key, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::floor(d) == d) return static_cast<int64_t>(d);
    throw DecodeError(base::Format("{}.{}: expected an integer, got {:g}", path, key, d));
  }
  typeMismatch(path + "." + std::string(key), "number", *v);
}

const Json* obj(const Json& parent, std::string_view key, const std::string& path) {
  const Json* v = member(parent, key);
  if (v && !v->is_object()) typeMismatch(path + "." + std::string(key), "object", *v);
  return v;
}

// A usage figure: a number that is not negative. Anything else counts as not reported; a
// figure that cannot be read must never fail the poll that carries the answer.
double figure(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  return std::isfinite(d) && d > 0 ? d : 0;
}

int64_t tokenCount(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return 0;
  double d = figure(member(*obj, key));
  // Far above any real count; keeps the conversion defined.
  return d < 1e15 ? static_cast<int64_t>(d) : static_cast<int64_t>(1e15);
}

}  // namespace

std::optional<model::Usage> UsageOf(const Json& m) {
  const Json* tokens = member(m, "tokens");
  const Json* cost = member(m, "cost");
  if (!tokens && !cost) return std::nullopt;
  model::Usage u;
  u.Input = tokenCount(tokens, "input");
  u.Output = tokenCount(tokens, "output");
  u.Reasoning = tokenCount(tokens, "reasoning");
  const Json* cache = tokens && tokens->is_object() ? member(*tokens, "cache") : nullptr;
  u.CacheRead = tokenCount(cache, "read");
  u.CacheWrite = tokenCount(cache, "write");
  u.Cost = figure(cost);
  return u;
}

namespace {

// The top-level answer must be an object (or null); returns its "data" member or nullptr.
const Json* parseData(const std::string& body, Json& doc) {
  doc = Json::parse(body);
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) typeMismatch("answer", "object", doc);
  return member(doc, "data");
}

V2Message decodeMessage(const Json& m, const std::string& path) {
  V2Message out;
  if (m.is_null()) return out;
  if (!m.is_object()) typeMismatch(path, "object", m);
  out.ID = str(m, "id", path);
  out.Type = str(m, "type", path);
  out.Text = str(m, "text", path);
  if (const Json* content = member(m, "content")) {
    if (!content->is_array()) typeMismatch(path + ".content", "array", *content);
    for (size_t i = 0; i < content->size(); ++i) {
      const Json& p = (*content)[i];
      std::string ppath = base::Format("{}.content[{}]", path, i);
      if (p.is_null()) {
        out.Content.emplace_back();
        continue;
      }
      if (!p.is_object()) typeMismatch(ppath, "object", p);
      out.Content.push_back(v2Part{str(p, "type", ppath), str(p, "text", ppath)});
    }
  }
  if (const Json* model = obj(m, "model", path)) {
    out.Model = ModelRef{str(*model, "providerID", path + ".model"), str(*model, "id", path + ".model"),
                         str(*model, "variant", path + ".model")};
  }
  out.Finish = str(m, "finish", path);
  if (const Json* e = obj(m, "error", path)) {
    out.Error = v2Error{str(*e, "type", path + ".error"), str(*e, "message", path + ".error")};
  }
  if (const Json* t = obj(m, "time", path)) {
    out.Time.Created = int64(*t, "created", path + ".time");
    out.Time.Completed = int64(*t, "completed", path + ".time");
  }
  if (out.Type == "assistant") out.Usage = UsageOf(m);
  return out;
}

// Runs decode; a JSON or shape failure becomes ClientErr op "невалидный ответ: <reason>".
template <class F>
auto decode(const std::string& op, F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(NewClientErr(op, Err("невалидный ответ: {}", std::string(e.what()))));
  }
}

// Blanks the "text" strings of the objects at one place of an answer while it arrives, keeping
// everything else byte for byte. The place is the chain of containers around the object: "{[{"
// for each message of {"data":[...]}, "{{{" for {"data":{"prompt":{...}}}. Keys of an object
// come right before their values, so the last key read is the key of the string that starts.
class textElider {
 public:
  explicit textElider(std::string_view place) : place_(place) {}

  void feed(std::string_view chunk, std::string& out) {
    size_t i = 0;
    while (i < chunk.size()) {
      if (inString_ && skipping_ && !escaped_) {
        // The bulk of a long text: jump to the next quote or backslash.
        size_t stop = chunk.find_first_of("\"\\", i);
        if (stop == std::string_view::npos) return;
        i = stop;
      }
      char c = chunk[i++];
      if (inString_) {
        inStringByte(c, out);
        continue;
      }
      out += c;
      switch (c) {
        case '"':
          inString_ = true;
          isKey_ = expectKey_ && !stack_.empty() && stack_.back() == '{';
          if (isKey_) {
            key_.clear();
            keyPlain_ = true;
            expectKey_ = false;
          } else {
            skipping_ = keyPlain_ && key_ == "text" && stack_ == place_;
          }
          break;
        case '{':
        case '[':
          stack_.push_back(c);
          expectKey_ = c == '{';
          break;
        case '}':
        case ']':
          if (!stack_.empty()) stack_.pop_back();
          expectKey_ = false;
          break;
        case ',':
          expectKey_ = !stack_.empty() && stack_.back() == '{';
          break;
        default:
          break;
      }
    }
  }

 private:
  void inStringByte(char c, std::string& out) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
      if (isKey_) keyPlain_ = false;  // an escaped key is never one we look for
    } else if (c == '"') {
      inString_ = false;
      skipping_ = false;
      out += c;
      return;
    } else if (isKey_ && keyPlain_) {
      if (key_.size() < 8) {
        key_ += c;
      } else {
        keyPlain_ = false;
      }
    }
    if (!skipping_) out += c;
  }

  const std::string place_;
  std::string stack_;  // '{' or '[' per open container
  bool inString_ = false;
  bool escaped_ = false;
  bool skipping_ = false;
  bool expectKey_ = false;
  bool isKey_ = false;
  std::string key_;  // the last key read, when short and without escapes
  bool keyPlain_ = false;
};

Client::BodyFilter elide(std::string_view place) {
  return [elider = std::make_shared<textElider>(place)](std::string_view chunk, std::string& out) {
    elider->feed(chunk, out);
  };
}

}  // namespace

std::string PromptBody(std::string_view text) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8 instead of throwing.
  return Json{{"prompt", {{"text", text}}}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PathSegment(const std::string& id) {
  std::string out;
  for (char c : base::EscapeURLPart(id)) {
    if (c == '.') {
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out;
}

Error NewClientErr(std::string op, Error cause) {
  auto payload = std::make_shared<ClientErr>();
  payload->Op = op;
  payload->Err = cause;
  std::string msg = base::Format("opencode api {}: {}", op, cause);
  return Error::WithPayload(std::move(msg), std::move(payload), {std::move(cause)});
}

std::string ModelRef::String() const {
  std::string s = ProviderID + "/" + ID;
  if (!Variant.empty()) s += "/" + Variant;
  return s;
}

bool V2Message::Finished() const {
  return Error.has_value() || !Finish.empty() || (Time.Completed && *Time.Completed > 0);
}

Result<std::string> Client::Do(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                               const std::string& op, std::optional<std::string> body, const BodyFilter& filter) {
  if (!HTTP) HTTP = std::make_shared<base::HttpClient>(kRequestTimeout);
  base::HttpRequest req;
  req.method = method;
  req.url = BaseURL + path;
  if (body) req.body = std::move(*body);
  std::string filtered;
  if (filter) {
    req.bodySink = [&](long status, std::string_view chunk) {
      // Only an answer that will be decoded is filtered; an error's text stays as sent.
      if (status >= 200 && status <= 299) {
        filter(chunk, filtered);
      } else {
        filtered.append(chunk);
      }
      return true;
    };
  }
  if (!Password.empty()) req.basicAuth = base::BasicAuth{"opencode", Password};
  req.headers.emplace_back("Content-Type", "application/json");
  if (!Dir.empty()) req.headers.emplace_back("x-opencode-directory", Dir);

  auto resp = HTTP->Do(ctx, req);
  if (!resp) return Fail(NewClientErr("connect", resp.error()));
  if (filter) resp->body = std::move(filtered);
  if (resp->status < 200 || resp->status > 299) {
    std::string text(base::CutUTF8(resp->body, kStatusBodyLimit));
    if (text.size() < resp->body.size()) text += "...";
    // The text may end up in a chat message; the answer's bytes are not ours to trust.
    text = base::ToValidUTF8(text);
    return Fail(NewClientErr(op, Err("status {}: {}", resp->status, text)));
  }
  return std::move(resp->body);
}

Result<std::string> Client::CreateSession(const base::ContextPtr& ctx, const std::string& agent) {
  Json reqBody = Json::object();
  if (!agent.empty()) reqBody["agent"] = base::ToValidUTF8(agent);
  auto body = Do(ctx, "POST", "/api/session", "create", reqBody.dump());
  if (!body) return Fail(body.error());
  auto id = decode("create", [&] {
    Json doc;
    const Json* data = parseData(*body, doc);
    if (data && !data->is_object()) typeMismatch("data", "object", *data);
    return data ? str(*data, "id", "data") : std::string();
  });
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail(NewClientErr("create", Error::New("пустой id сессии")));

  // The server loads its model list lazily; touching it twice here spares the first prompt
  // that delay. Answers and errors do not matter, and the pauses are part of the ritual.
  // A zero pause means the caller needs none of it (it waits on the event stream).
  for (int i = 0; i < 2 && WarmupPause.count() > 0; ++i) {
    std::this_thread::sleep_for(WarmupPause);
    (void)Do(ctx, "GET", "/api/model", "models-warmup");
  }
  return *id;
}

Result<Admitted> Client::Prompt(const base::ContextPtr& ctx, const std::string& sessionID, const std::string& text) {
  // Prompts carry whole diffs: the body is written once, straight from the text.
  // The answer echoes the prompt back, which is not read: it is left out as it arrives.
  auto body = Do(ctx, "POST", "/api/session/" + PathSegment(sessionID) + "/prompt", "prompt", PromptBody(text),
                 elide("{{{"));
  if (!body) return Fail(body.error());
  auto adm = decode("prompt", [&] {
    Json doc;
    const Json* data = parseData(*body, doc);
    if (data && !data->is_object()) typeMismatch("data", "object", *data);
    Admitted a;
    if (data) {
      a.ID = str(*data, "id", "data");
      a.TimeCreated = int64(*data, "timeCreated", "data").value_or(0);
      // A place in the stream is never negative; anything else is taken as no stream.
      if (const Json* seq = member(*data, "admittedSeq"); seq && seq->is_number_integer() && seq->get<int64_t>() >= 0) {
        a.Seq = seq->get<int64_t>();
      }
    }
    return a;
  });
  if (!adm) return Fail(adm.error());
  if (adm->ID.empty()) return Fail(NewClientErr("prompt", Error::New("пустой id промпта в ответе")));
  return *adm;
}

Result<std::vector<V2Message>> Client::Messages(const base::ContextPtr& ctx, const std::string& sessionID,
                                                bool withPrompts) {
  BodyFilter filter;
  if (!withPrompts) filter = elide("{[{");
  auto body = Do(ctx, "GET", "/api/session/" + PathSegment(sessionID) + "/message?order=desc&limit=200", "messages",
                 std::nullopt, filter);
  if (!body) return Fail(body.error());
  return decode("messages", [&] {
    Json doc;
    const Json* data = parseData(*body, doc);
    std::vector<V2Message> out;
    if (!data) return out;
    if (!data->is_array()) typeMismatch("data", "array", *data);
    for (size_t i = 0; i < data->size(); ++i) out.push_back(decodeMessage((*data)[i], base::Format("data[{}]", i)));
    return out;
  });
}

Result<bool> Client::Active(const base::ContextPtr& ctx, const std::string& sessionID) {
  auto body = Do(ctx, "GET", "/api/session/active", "active");
  if (!body) return Fail(body.error());
  return decode("active", [&] {
    Json doc;
    const Json* data = parseData(*body, doc);
    if (!data) return false;
    if (!data->is_object()) typeMismatch("data", "object", *data);
    return data->find(sessionID) != data->end();
  });
}

Result<ModelOffer> Client::Models(const base::ContextPtr& ctx) {
  // The configured providers, custom ones included (the newer model list leaves those out).
  auto body = Do(ctx, "GET", "/config/providers", "models");
  if (!body) return Fail(body.error());
  auto offer = decode("models", [&] {
    Json doc = Json::parse(*body);
    if (!doc.is_object()) typeMismatch("answer", "object", doc);
    ModelOffer out;
    const Json* providers = member(doc, "providers");
    if (!providers) return out;
    if (!providers->is_array()) typeMismatch("providers", "array", *providers);
    for (size_t i = 0; i < providers->size(); ++i) {
      const Json& p = (*providers)[i];
      const std::string path = base::Format("providers[{}]", i);
      if (!p.is_object()) typeMismatch(path, "object", p);
      const std::string id = str(p, "id", path);
      if (const Json* models = obj(p, "models", path)) {
        for (const auto& [name, _] : models->items()) out.Models.push_back(id + "/" + name);
      }
    }
    return out;
  });
  if (!offer) return Fail(offer.error());
  // The chosen model is in the server's configuration; a server that does not show it leaves
  // the choice unknown rather than failing the question.
  if (auto cfg = Do(ctx, "GET", "/config", "models")) {
    Json doc = Json::parse(*cfg, nullptr, false);
    if (doc.is_object()) {
      const Json* m = member(doc, "model");
      offer->Chosen = m && m->is_string() ? m->get<std::string>() : std::string();
    }
  }
  return offer;
}

std::string ModelNotice(const ModelOffer& offer) {
  if (offer.Models.empty()) return "у агент-сервера нет ни одной модели";
  if (!offer.Chosen) return {};
  if (offer.Chosen->empty()) {
    return base::Format("в настройках opencode не выбрана модель — агенты возьмут «{}», если она доступна",
                        offer.Models.front());
  }
  if (std::find(offer.Models.begin(), offer.Models.end(), *offer.Chosen) == offer.Models.end()) {
    return base::Format("модели «{}» из настроек opencode нет среди моделей агент-сервера", *offer.Chosen);
  }
  return {};
}

double Prices::CostOf(const model::Usage& u) const {
  return (static_cast<double>(u.Input) * Input + static_cast<double>(u.Output + u.Reasoning) * Output +
          static_cast<double>(u.CacheRead) * CacheRead + static_cast<double>(u.CacheWrite) * CacheWrite) /
         1e6;
}

Result<std::map<std::string, Prices>> Client::ModelPrices(const base::ContextPtr& ctx) {
  auto body = Do(ctx, "GET", "/config/providers", "models");
  if (!body) return Fail(body.error());
  std::map<std::string, Prices> out;
  Json doc = Json::parse(*body, nullptr, false);
  const Json* providers = doc.is_object() ? member(doc, "providers") : nullptr;
  if (!providers || !providers->is_array()) return out;
  auto price = [](const Json* obj, std::string_view key) {
    return obj && obj->is_object() ? figure(member(*obj, key)) : 0.0;
  };
  for (const Json& p : *providers) {
    const Json* id = p.is_object() ? member(p, "id") : nullptr;
    const Json* models = p.is_object() ? member(p, "models") : nullptr;
    if (!id || !id->is_string() || !models || !models->is_object()) continue;
    for (const auto& [name, m] : models->items()) {
      const Json* cost = m.is_object() ? member(m, "cost") : nullptr;
      const Json* cache = cost && cost->is_object() ? member(*cost, "cache") : nullptr;
      Prices pr{price(cost, "input"), price(cost, "output"), price(cache, "read"), price(cache, "write")};
      // Older configurations name the cache prices flat.
      if (pr.CacheRead == 0) pr.CacheRead = price(cost, "cache_read");
      if (pr.CacheWrite == 0) pr.CacheWrite = price(cost, "cache_write");
      if (pr.Any()) out[id->get<std::string>() + "/" + name] = pr;
    }
  }
  return out;
}

Error Client::Stream(const base::ContextPtr& ctx, const std::string& path, const std::string& op,
                     const std::function<void(std::string_view data)>& onEvent, std::chrono::milliseconds silence) {
  // No overall limit: a stream lasts as long as the turn it follows.
  static const base::HttpClient streamHTTP(std::chrono::milliseconds(0));
  base::HttpRequest req;
  req.url = BaseURL + path;
  req.silence = silence;
  if (!Password.empty()) req.basicAuth = base::BasicAuth{"opencode", Password};
  req.headers.emplace_back("Accept", "text/event-stream");
  if (!Dir.empty()) req.headers.emplace_back("x-opencode-directory", Dir);
  SSEParser parser;
  std::string refused;
  req.bodySink = [&](long status, std::string_view chunk) {
    if (status != 200) {
      if (refused.size() < 4096) refused.append(chunk.substr(0, 4096 - refused.size()));
      return true;
    }
    parser.Feed(chunk, onEvent);
    return true;
  };
  auto resp = streamHTTP.Do(ctx, req);
  if (!resp) return NewClientErr("connect", resp.error());
  if (resp->status == 200) return ErrStreamEnded;
  std::string text(base::CutUTF8(refused, kStatusBodyLimit));
  if (text.size() < refused.size()) text += "...";
  text = base::ToValidUTF8(text);
  if (resp->status == 404) return NewClientErr(op, Err("{}: status 404: {}", ErrNoStream, text));
  return NewClientErr(op, Err("status {}: {}", resp->status, text));
}

Error Client::RejectPermission(const base::ContextPtr& ctx, const std::string& sessionID,
                               const std::string& requestID) {
  auto body = Do(ctx, "POST", "/api/session/" + PathSegment(sessionID) + "/permission/" + PathSegment(requestID) + "/reply",
                 "permission", std::string(R"({"reply":"reject"})"));
  return body ? Error() : body.error();
}

Error Client::RejectQuestion(const base::ContextPtr& ctx, const std::string& sessionID, const std::string& requestID) {
  auto body = Do(ctx, "POST", "/api/session/" + PathSegment(sessionID) + "/question/" + PathSegment(requestID) + "/reject",
                 "question");
  return body ? Error() : body.error();
}


Error Client::Interrupt(const base::ContextPtr& ctx, const std::string& sessionID) {
  auto body = Do(ctx, "POST", "/api/session/" + PathSegment(sessionID) + "/interrupt", "abort");
  return body ? Error() : body.error();
}

}  // namespace corvantis::opencode
