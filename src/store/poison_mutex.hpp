// A mutex that remembers that a failure escaped while it was held.
//
// State behind the lock may be half-updated when an exception leaves the
// critical section, so the lock refuses every later acquisition instead of
// letting anyone observe that state. The refusal is an internal failure
// whose text starts with the name the owner gave the lock.
//
// Running out of memory is the one exception: a section run through
// `with_lock` promises to leave its state as it was when an allocation
// fails (it only reads, or it rolls its change back), so std::bad_alloc
// passes through it without poisoning and the owner stays usable.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "store/errors.hpp"

namespace zorbant {

class PoisonMutex {
 public:
  // `poisoned_text` is the whole refusal message.
  explicit PoisonMutex(std::string poisoned_text) : poisoned_text_(std::move(poisoned_text)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // Runs `fn()` with the lock held. `fn` must leave the guarded state as it
  // found it when it throws std::bad_alloc; any other exception poisons.
  // The handler marks the lock before the guard releases it, so no other
  // thread can enter in between.
  template <class F>
  decltype(auto) with_lock(F&& fn) const {
    Guard guard(*this);
    try {
      return std::forward<F>(fn)();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

 private:
  // Holds the lock for a scope, refusing it once poisoned; poisoning is
  // `with_lock`'s, which sees the failure where it is thrown.
  class Guard {
   public:
    explicit Guard(const PoisonMutex& m) : m_(m) {
      m_.mutex_.lock();
      if (m_.poisoned()) {
        m_.mutex_.unlock();
        internal_failure(m_.poisoned_text_);
      }
    }
    ~Guard() { m_.mutex_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const PoisonMutex& m_;
  };

  mutable std::mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  std::string poisoned_text_;
};

}  // namespace zorbant
