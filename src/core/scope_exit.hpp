#pragma once
// Runs a cleanup when a scope is left by any way, an exception included: the
// joins of side threads and the ordered teardowns that must happen before the
// objects those threads use go away. The cleanup must not throw.
#include <utility>

namespace qov {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace qov
