#include "optimizer/incremental/fold_worker.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace zorbant {

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable work;  // a job was queued
  std::condition_variable done;  // a job ran, or the worker went idle
  std::deque<FoldWorker::Job*> queue;
  bool busy = false;      // the worker is running a job
  bool started = false;   // this process has a worker
};

// Never destroyed: the worker may still wait on it while the process exits.
Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

// A fork copies the memory but not the worker: the child must not find a
// job half run, or a lock held by a thread it does not have. So the fork
// waits, with the lock held, until the worker is idle.
void before_fork() {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.queue.empty() && !s.busy; });
  lock.release();
}
void after_fork_in_parent() { shared().mutex.unlock(); }
void after_fork_in_child() {
  Shared& s = shared();
  s.started = false;
  s.mutex.unlock();
}

// How long the worker waits for a job before it ends. A program that steps
// as it builds hands one over every millisecond or so, and one that has
// stopped stepping is left without an extra thread (which would make a later
// fork warn that the process is multi-threaded).
constexpr std::chrono::milliseconds kIdleLife{100};

// A fold runs in one frame and a few small buffers; the default stack of
// several megabytes would only take address space from the program.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

}  // namespace

void FoldWorker::run(Job& job) noexcept {
  try {
    job.run_(job.context_);
  } catch (...) {
    job.error_ = std::current_exception();
  }
}

void* FoldWorker::work(void*) {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.work.wait_for(lock, kIdleLife, [&] { return !s.queue.empty(); })) {
      s.started = false;
      return nullptr;
    }
    Job* job = s.queue.front();
    s.queue.pop_front();
    s.busy = true;
    lock.unlock();
    run(*job);
    lock.lock();
    job->done_ = true;
    s.busy = false;
    s.done.notify_all();
  }
}

// The worker starts with every signal blocked, so that signals meant for the
// program are never delivered to a thread that does not handle them.
bool FoldWorker::start() {
  Shared& s = shared();
  if (s.started) return true;
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kStackBytes);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  s.started = pthread_create(&thread, &attr, work, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return s.started;
}

void FoldWorker::submit(Job& job, void (*fn)(void*), void* context) {
  job.run_ = fn;
  job.context_ = context;
  job.done_ = false;
  job.error_ = nullptr;
  job.submitted_ = true;
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (start()) {
      s.queue.push_back(&job);
      s.work.notify_one();
      return;
    }
  }
  run(job);
  std::lock_guard lock(s.mutex);
  job.done_ = true;
}

bool FoldWorker::submitted(const Job& job) noexcept {
  std::lock_guard lock(shared().mutex);
  return job.submitted_;
}

bool FoldWorker::ran(const Job& job) noexcept {
  std::lock_guard lock(shared().mutex);
  return job.submitted_ && job.done_;
}

std::optional<std::exception_ptr> FoldWorker::wait(Job& job) noexcept {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return job.done_ || !job.submitted_; });
  if (!job.submitted_) return std::nullopt;
  job.submitted_ = false;
  return std::exchange(job.error_, nullptr);
}

}  // namespace zorbant
