// The worker that folds steps in the background: every job runs once, its
// owner collects what it threw, and of several threads waiting for one job
// exactly one collects it; a fork finds the worker gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "optimizer/incremental/fold_worker.hpp"

namespace zorbant {
namespace {

struct Counter {
  std::atomic<int> runs{0};
  bool fail = false;
};

void count(void* context) {
  auto& c = *static_cast<Counter*>(context);
  c.runs.fetch_add(1);
  if (c.fail) throw std::runtime_error("the job failed");
}

TEST(FoldWorker, RunsEachJobOnceAndHandsBackWhatItThrew) {
  std::array<FoldWorker::Job, 8> jobs;
  std::array<Counter, 8> counters;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    counters[i].fail = i % 3 == 0;
    FoldWorker::submit(jobs[i], count, &counters[i]);
    EXPECT_TRUE(FoldWorker::submitted(jobs[i]));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto outcome = FoldWorker::wait(jobs[i]);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome != nullptr, counters[i].fail) << i;
    EXPECT_EQ(counters[i].runs.load(), 1);
    EXPECT_FALSE(FoldWorker::submitted(jobs[i]));
    // Collected: a second wait has nothing to collect.
    EXPECT_FALSE(FoldWorker::wait(jobs[i]).has_value());
  }
}

void slow(void* context) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  count(context);
}

TEST(FoldWorker, OfSeveralWaitersOneCollects) {
  FoldWorker::Job job;
  Counter c;
  FoldWorker::submit(job, slow, &c);
  std::atomic<int> collected{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (FoldWorker::wait(job).has_value()) collected.fetch_add(1);
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(collected.load(), 1);
  EXPECT_EQ(c.runs.load(), 1);
}

TEST(FoldWorker, StartsAgainAfterEndingIdle) {
  // The worker ends once idle for a while; a later job starts a new one.
  for (int round = 0; round < 2; ++round) {
    FoldWorker::Job job;
    Counter c;
    FoldWorker::submit(job, count, &c);
    ASSERT_TRUE(FoldWorker::wait(job).has_value());
    EXPECT_EQ(c.runs.load(), 1);
    if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::ptrdiff_t threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

// Runs a fresh job and tells whether it ran exactly once.
bool a_new_job_runs() {
  FoldWorker::Job job;
  Counter c;
  FoldWorker::submit(job, count, &c);
  return FoldWorker::wait(job).has_value() && c.runs.load() == 1;
}

TEST(FoldWorker, AForkRunsWhatIsQueuedAndForksWithoutTheWorker) {
  std::array<FoldWorker::Job, 3> jobs;
  std::array<Counter, 3> counters;
  for (std::size_t i = 0; i < jobs.size(); ++i) FoldWorker::submit(jobs[i], slow, &counters[i]);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The jobs ran before the fork, so the child holds their results; a job of
    // its own starts a worker of its own.
    bool ok = a_new_job_runs();
    for (const Counter& c : counters) ok = ok && c.runs.load() == 1;
    _exit(ok ? 0 : 1);
  }
  // The worker had ended and was joined: the parent forked with one thread.
  EXPECT_EQ(threads_of_this_process(), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(counters[i].runs.load(), 1);
    EXPECT_TRUE(FoldWorker::wait(jobs[i]).has_value());
  }
  EXPECT_TRUE(a_new_job_runs());
}

}  // namespace
}  // namespace zorbant
