#include "optimizer/incremental/fold_worker.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zorbant {

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable work;  // a job was queued, or the worker is to end
  std::condition_variable done;  // a job ran, or the worker ended
  std::deque<FoldWorker::Job*> queue;
  bool started = false;   // a worker is running and takes jobs
  bool ending = false;    // the worker is to end once the queue is empty
  // The last worker started and not yet joined. It is joined before the
  // next one starts and before a fork, so that one that has ended is gone
  // from the process, not only idle.
  std::optional<pthread_t> thread;
  pid_t tid = 0;  // the kernel's id of that worker, which it sets when it starts
};

// Never destroyed: the worker may still wait on it while the process exits.
Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

// Joins the last worker, which has ended or is ending (it cleared `started`
// under the lock and only returns after). The lock is held.
void join_ended(Shared& s) {
  if (!s.thread) return;
  pthread_join(*s.thread, nullptr);
  s.thread.reset();
}

// `pthread_join` returns once a thread has stopped running, a moment before
// the kernel takes it out of the process; the interpreter's count of threads
// at a fork reads the kernel's. The wait is bounded in case the id is reused.
void await_removal(pid_t tid) {
  for (int i = 0; i < 100000 && syscall(SYS_tgkill, getpid(), tid, 0) == 0; ++i) sched_yield();
}

// A fork copies the memory but not the worker: the child must not find a
// job half run, or a lock held by a thread it does not have. So the fork
// lets the worker finish what is queued, end, and leave the process, and
// holds the lock across it. A process left with one thread also forks
// without the interpreter's warning that it is multi-threaded. Both
// processes start a worker again with their next job.
void before_fork() {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  s.ending = true;
  s.work.notify_all();
  s.done.wait(lock, [&] { return !s.started && s.queue.empty(); });
  s.ending = false;
  if (s.thread) {
    join_ended(s);
    await_removal(s.tid);
  }
  lock.release();
}
void after_fork() { shared().mutex.unlock(); }

// How long the worker waits for a job before it ends. A program that steps
// as it builds hands one over every millisecond or so, and one that has
// stopped stepping is not left with an extra thread.
constexpr std::chrono::milliseconds kIdleLife{100};

// A fold runs in one frame and a few small buffers; the default stack of
// several megabytes would only take address space from the program.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

// A caller that may run on one processor only gains nothing from the
// worker: the fold would wait for the caller to yield the processor, and the
// hand-over would cost on top. (Asked at each job: the program may change
// it.)
bool confined_to_one_processor() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) <= 1;
}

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
  s.tid = gettid();
  for (;;) {
    s.work.wait_for(lock, kIdleLife, [&] { return !s.queue.empty() || s.ending; });
    if (s.queue.empty()) {
      s.started = false;
      s.done.notify_all();
      return nullptr;
    }
    Job* job = s.queue.front();
    s.queue.pop_front();
    lock.unlock();
    run(*job);
    lock.lock();
    job->done_ = true;
    s.done.notify_all();
  }
}

// The worker starts with every signal blocked, so that signals meant for the
// program are never delivered to a thread that does not handle them.
bool FoldWorker::start() {
  Shared& s = shared();
  if (s.started) return true;
  join_ended(s);
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork, after_fork); });
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  s.started = pthread_create(&thread, &attr, work, nullptr) == 0;
  if (s.started) s.thread = thread;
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
  if (!confined_to_one_processor()) {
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
