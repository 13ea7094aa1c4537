// One thread, shared by every reducer, that folds the steps handed to it,
// so that a program tracing its graph goes on appending nodes while the
// nodes appended before are folded on another core.
//
// A job is a function and its context, run once on the worker; its owner
// submits it, and before the owner touches what the job uses again, waits
// for it. The worker never runs Python code and never takes the
// interpreter's lock. The worker starts with the first job and ends once
// no job has come for a while. A fork lets it finish what is queued and
// end first, so both processes fork with the threads they had before the
// first step, and each starts a worker again when it next needs one.
#pragma once

#include <exception>
#include <optional>

namespace zorbant {

class FoldWorker {
 public:
  class Job {
   public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    friend class FoldWorker;
    void (*run_)(void*) = nullptr;
    void* context_ = nullptr;
    bool submitted_ = false;  // submitted, and not yet collected by a wait
    bool done_ = false;
    std::exception_ptr error_;
  };

  // Runs `fn(context)` on the worker, which is started on first use. If no
  // thread can be started, or the calling thread may run on one processor
  // only, it runs here before `submit` returns, and `wait` collects it as it
  // would have from the worker. `job` must not be submitted already.
  static void submit(Job& job, void (*fn)(void*), void* context);

  // Whether `job` was submitted and not yet collected; and whether it was
  // submitted and has run, so that `wait` would not block.
  static bool submitted(const Job& job) noexcept;
  static bool ran(const Job& job) noexcept;

  // Waits until `job` has run and collects it: what it threw, or a null
  // pointer. Of several threads waiting for one job, exactly one collects
  // it; the others, and a wait for a job not submitted, get nothing.
  static std::optional<std::exception_ptr> wait(Job& job) noexcept;

 private:
  // Runs `job`, keeping what it throws for the wait that collects it.
  static void run(Job& job) noexcept;
  // The worker's loop, until it has been idle for a while.
  static void* work(void*);
  // Starts the worker unless there is one; false if no thread could be
  // started. The lock is held.
  static bool start();
};

}  // namespace zorbant
