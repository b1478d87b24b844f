/*
 * Sums, prints and limits what runs spent; cache writes are summed but neither printed nor counted
 * against a limit on tokens.
 */
#include "model/usage.h"

#include "base/format.h"

namespace corvantis::model {

Usage& Usage::operator+=(const Usage& o) {
  Input += o.Input;
  Output += o.Output;
  Reasoning += o.Reasoning;
  CacheRead += o.CacheRead;
  CacheWrite += o.CacheWrite;
  Cost += o.Cost;
  return *this;
}

std::string FormatUsage(const Usage& u) {
  std::string out = base::Format("${:.2f} · токены: {} вход, {} выход", u.Cost, u.Input, u.Output + u.Reasoning);
  if (u.CacheRead != 0) out += base::Format(", из кэша {}", u.CacheRead);
  return out;
}

std::string Budget::Exceeded(const Usage& spent) const {
  // Money is checked first, so it alone is reported when both limits are reached. Meeting a limit
  // exactly counts: 1.00 spent of 1.00.
  if (MaxCost > 0 && spent.Cost > 0 && spent.Cost >= MaxCost) {
    return base::Format("${:.2f} из ${:.2f}", spent.Cost, MaxCost);
  }
  if (MaxTokens > 0 && spent.Tokens() >= MaxTokens) {
    return base::Format("{} токенов из {}", spent.Tokens(), MaxTokens);
  }
  return {};
}

}  // namespace corvantis::model
