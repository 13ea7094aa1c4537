// A reducer state behind its own poisonable lock: what one IncrementalReducer
// object owns.
//
// An internal failure that escapes while the lock is held may leave the
// state half-folded (a canonical node without its `remap` entry, say), so
// from then on every access fails instead of reading it. Running out of
// memory does not poison: every operation of the state either only reads
// or undoes its folds before std::bad_alloc leaves it.
#pragma once

#include <utility>

#include "optimizer/incremental/reducer_state.hpp"
#include "store/poison_mutex.hpp"

namespace zorbant {

inline constexpr const char* kReducerPoisonedText =
    "incremental reducer poisoned: an earlier operation failed while holding the lock";

class GuardedReducer {
 public:
  GuardedReducer() = default;
  GuardedReducer(const GuardedReducer&) = delete;
  GuardedReducer& operator=(const GuardedReducer&) = delete;

  // Runs `fn(state)` with the reducer's lock held. Callers that also need a
  // store take its lock inside `fn` (reducer first, then store), and must
  // not run Python code or call back into this reducer from `fn`.
  template <class F>
  decltype(auto) locked(F&& fn) {
    return mutex_.with_lock([&]() -> decltype(auto) { return std::forward<F>(fn)(state_); });
  }

  bool poisoned() const noexcept { return mutex_.poisoned(); }

 private:
  PoisonMutex mutex_{kReducerPoisonedText};
  ReducerState state_;
};

}  // namespace zorbant
