/*
 * Builds and searches trees of immutable error nodes. New, Wrap and a Join with something to hold
 * end in WithPayload, which makes a fresh node, so equal messages still give different identities.
 * Is walks the causes depth first and compares handles, not text.
 */
#include "base/error.h"

#include <exception>

namespace corvantis::base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Wrap(std::move(message), {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return WithPayload(std::move(message), nullptr, std::move(causes));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         std::vector<Error> causes) {
  Error e;
  std::vector<Error> kept;
  // Empty causes are dropped, so a caller can pass a possibly successful result and Causes() still
  // holds only real errors.
  for (auto& c : causes)
    if (c) kept.push_back(std::move(c));
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(kept), std::move(payload)});
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }
const ErrorPayload* Error::Payload() const { return node_ ? node_->payload.get() : nullptr; }

bool Is(const Error& err, const Error& target) {
  // An empty handle matches only another empty one.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string msg;
  for (auto& e : errs) {
    if (!e) continue;
    if (!kept.empty()) msg += '\n';
    msg += e.Message();
    kept.push_back(std::move(e));
  }
  // With nothing but successes the join is itself a success.
  if (kept.empty()) return {};
  return Error::Wrap(std::move(msg), std::move(kept));
}

std::string CaughtText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvantis::base
