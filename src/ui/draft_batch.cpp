/*
 * Take swaps the map out and lowers posted_ in one locked section, so of three Puts between two
 * Takes only the first returns true.
 */
#include "ui/draft_batch.h"

namespace corvantis::ui {

bool DraftBatch::Put(const chat::Address& addr, std::string text) {
  std::lock_guard lk(mu_);
  latest_[addr] = std::move(text);
  if (posted_) return false;
  posted_ = true;
  return true;
}

std::map<chat::Address, std::string> DraftBatch::Take() {
  std::lock_guard lk(mu_);
  std::map<chat::Address, std::string> out;
  out.swap(latest_);
  posted_ = false;
  return out;
}

}  // namespace corvantis::ui
