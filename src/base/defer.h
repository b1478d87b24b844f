#pragma once
// Runs a callable when the scope ends, however it ends: the one way this code gives something
// back (a lock, a slot, a descriptor, a registration) on every path out.
#include <utility>

namespace corvantis::base {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

}  // namespace corvantis::base
