// The worker that folds steps in the background: every job runs once, its
// owner collects what it threw, and of several threads waiting for one job
// exactly one collects it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace zorbant
