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
#include <exception>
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
  template <class F>
  decltype(auto) with_lock(F&& fn) const {
    Guard guard(*this);
    try {
      return std::forward<F>(fn)();
    } catch (const std::bad_alloc&) {
      guard.state_intact_ = true;
      throw;
    }
  }

  class Guard {
   public:
    explicit Guard(const PoisonMutex& m) : m_(m), exceptions_on_entry_(std::uncaught_exceptions()) {
      m_.mutex_.lock();
      if (m_.poisoned()) {
        m_.mutex_.unlock();
        internal_failure(m_.poisoned_text_);
      }
    }
    ~Guard() {
      // More exceptions in flight than on entry: one is leaving the
      // critical section right now.
      if (!state_intact_ && std::uncaught_exceptions() > exceptions_on_entry_) {
        m_.poisoned_.store(true, std::memory_order_release);
      }
      m_.mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class PoisonMutex;
    const PoisonMutex& m_;
    int exceptions_on_entry_;
    bool state_intact_ = false;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  std::string poisoned_text_;
};

}  // namespace zorbant
