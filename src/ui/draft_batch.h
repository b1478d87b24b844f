#pragma once
// Replies being written arrive as fast as the agent writes; the interface thread only needs the
// latest text of each tab. Keeps that until the interface thread takes it, so a fast writer costs
// one hand-over per batch and a stalled taker holds one text per tab.
#include <map>
#include <mutex>
#include <string>

#include "chat/records.h"

namespace corvantis::ui {

class DraftBatch {
 public:
  // Replaces addr's text. True when no hand-over is pending: the caller then schedules one.
  bool Put(const chat::Address& addr, std::string text);
  // The latest text of each tab since the last hand-over; the next Put calls for one again.
  std::map<chat::Address, std::string> Take();

 private:
  std::mutex mu_;
  std::map<chat::Address, std::string> latest_;
  bool posted_ = false;
};

}  // namespace corvantis::ui
