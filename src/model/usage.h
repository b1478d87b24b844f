#pragma once
// What agent runs spent: tokens by kind and the cost the agent server reported, in dollars.
#include <cstdint>
#include <string>

namespace corvantis::model {

struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;  // shown and budgeted as output
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  double Cost = 0;  // dollars; 0 when the server knows no prices for the model

  // Tokens a budget counts: what went in and what came out (reasoning included). Cache reads
  // and writes are left out: they are shown on their own and priced by the server.
  int64_t Tokens() const { return Input + Output + Reasoning; }
  bool Empty() const { return Input == 0 && Output == 0 && Reasoning == 0 && CacheRead == 0 && CacheWrite == 0 && Cost == 0; }

  Usage& operator+=(const Usage& o);
  friend Usage operator+(Usage a, const Usage& b) { return a += b; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// "$<cost, 2 decimals> · токены: <input> вход, <output+reasoning> выход", and ", из кэша <n>"
// when cache reads are non-zero.
std::string FormatUsage(const Usage& u);

// The per-task limits; 0 means none.
struct Budget {
  double MaxCost = 0;
  int64_t MaxTokens = 0;

  bool Any() const { return MaxCost > 0 || MaxTokens > 0; }
  // Why spent has reached a limit, as the owner is told ("$1.20 из $1.00", "5000 токенов из
  // 4000"); empty while within. A cost of 0 (no prices known) never reaches the money limit.
  std::string Exceeded(const Usage& spent) const;
};

}  // namespace corvantis::model
