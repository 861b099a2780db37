// The reader-writer lock: who may be inside together, who waits for whom,
// and that waiting threads sleep rather than spin.
#include "sdk/core/shared_mutex.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdk {
namespace {

using namespace std::chrono_literals;

enum class Mode { kShared, kExclusive };

const char* Name(Mode m) { return m == Mode::kShared ? "shared" : "exclusive"; }

void Lock(SharedMutex& mu, Mode m) { m == Mode::kShared ? mu.lock_shared() : mu.lock(); }
void Unlock(SharedMutex& mu, Mode m) { m == Mode::kShared ? mu.unlock_shared() : mu.unlock(); }

// Polls until pred holds or the time is up; a lock that never lets a thread
// in fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the lock in one mode on a thread of its own until released.
class Holder {
 public:
  Holder(SharedMutex& mu, Mode mode) : thread_([this, &mu, mode] {
    Lock(mu, mode);
    held_ = true;
    held_.notify_all();
    release_.wait(false);
    Unlock(mu, mode);
  }) {
    held_.wait(false);
  }
  ~Holder() { Release(); }
  void Release() {
    release_ = true;
    release_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// Result of a try from a thread that holds nothing (recursion is not allowed).
bool TryFromOtherThread(SharedMutex& mu, Mode m) {
  bool got = false;
  std::thread([&] {
    got = m == Mode::kShared ? mu.try_lock_shared() : mu.try_lock();
    if (got) Unlock(mu, m);
  }).join();
  return got;
}

TEST(SharedMutexTest, TryLocksAgainstEachHolder) {
  struct Case {
    const char* holder;
    std::optional<Mode> held;
    bool tryExclusive;
    bool tryShared;
  };
  const Case cases[] = {
      {"nobody", std::nullopt, true, true},
      {"a reader", Mode::kShared, false, true},
      {"a writer", Mode::kExclusive, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    SharedMutex mu;
    {
      std::optional<Holder> holder;
      if (c.held) holder.emplace(mu, *c.held);
      EXPECT_EQ(TryFromOtherThread(mu, Mode::kExclusive), c.tryExclusive);
      EXPECT_EQ(TryFromOtherThread(mu, Mode::kShared), c.tryShared);
    }
    // A failed try leaves nothing behind: the lock is free again.
    EXPECT_TRUE(TryFromOtherThread(mu, Mode::kExclusive));
  }
}

TEST(SharedMutexTest, ReadersAreInsideTogether) {
  SharedMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> sawBoth{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      std::shared_lock lock(mu);
      ++inside;
      if (Eventually([&] { return inside.load() == 2; })) ++sawBoth;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(sawBoth, 2);
}

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The scheduler's state of a thread of this process: 'R' running or ready,
// 'S' asleep in the kernel, ...
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');  // the name in parentheses may hold anything
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A thread that cannot get in sleeps until the holder leaves, then gets in.
// A writer may hold the lock for as long as a login takes, so a waiter that
// spun would burn a core for all that time: it would never be seen asleep,
// and its CPU time over the blocked stretch gives it away too.
TEST(SharedMutexTest, BlockedThreadSleepsAndGetsInAfterUnlock) {
  struct Case {
    Mode held;
    Mode wanted;
  };
  const Case cases[] = {
      {Mode::kExclusive, Mode::kShared},
      {Mode::kExclusive, Mode::kExclusive},
      {Mode::kShared, Mode::kExclusive},
  };
  constexpr auto kBlocked = 200ms;  // how long the waiter's CPU time is measured
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.wanted)) + " behind " + Name(c.held));
    SharedMutex mu;
    Holder holder(mu, c.held);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> entered{false};
    std::chrono::nanoseconds cpu{};
    std::thread waiter([&] {
      const auto start = ThreadCpuTime();
      tid = ::gettid();  // nothing but the lock below can put it to sleep now
      Lock(mu, c.wanted);
      cpu = ThreadCpuTime() - start;
      entered = true;
      Unlock(mu, c.wanted);
    });
    // Asleep inside the lock: waiting for the holder, not still on its way.
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; }))
        << "the waiter never went to sleep";
    EXPECT_FALSE(entered);
    if (c.wanted == Mode::kExclusive) {
      // Writers come first: a writer waiting for the holder to leave keeps
      // new readers out.
      EXPECT_FALSE(TryFromOtherThread(mu, Mode::kShared));
    }
    std::this_thread::sleep_for(kBlocked);
    EXPECT_FALSE(entered);
    holder.Release();
    // A waiter nobody wakes fails here (and ends the run) instead of hanging.
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    waiter.join();
    EXPECT_LT(cpu, kBlocked / 4) << "the waiter spun instead of sleeping";
  }
}

TEST(SharedMutexTest, WriterGetsInPastAStreamOfReaders) {
  SharedMutex mu;
  std::atomic<bool> writerDone{false};
  std::atomic<bool> readerGaveUp{false};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Four readers with overlapping stays: there is always one inside, so a
  // lock that let readers in while a writer waits would never admit it.
  std::atomic<int> readersIn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 1ms);  // staggered stays
      bool counted = false;
      while (!writerDone) {
        if (std::chrono::steady_clock::now() > deadline) {
          readerGaveUp = true;
          return;
        }
        std::shared_lock lock(mu);
        if (!counted) {
          counted = true;
          ++readersIn;
        }
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  // The writer comes once every reader is in its stream of stays.
  EXPECT_TRUE(Eventually([&] { return readersIn.load() == 4; }));
  std::thread writer([&] {
    std::unique_lock lock(mu);
    writerDone = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(readerGaveUp) << "the writer only got in once the readers stopped";
}

// Readers and writers hammer one lock, some through the try forms. Writers
// move two plain counters one after the other; a reader must never see them
// differ, and nobody may be inside alongside a writer. More reader threads
// than the lock has reader slots, so some share one. The bookkeeping atomics
// are relaxed: only the lock may order the threads, so that under
// ThreadSanitizer a lock that fails to do so shows up as a race on the
// counters.
TEST(SharedMutexTest, WritersExcludeEveryoneUnderContention) {
  SharedMutex mu;
  long first = 0;  // guarded by mu, like second
  long second = 0;
  std::atomic<int> readersIn{0};
  std::atomic<int> writersIn{0};
  std::atomic<int> faults{0};
  std::atomic<long> writes{0};
  constexpr auto kRelaxed = std::memory_order_relaxed;
  constexpr int kReaders = 12;
  constexpr int kWriters = 3;
  constexpr int kReaderRounds = 3000;
  constexpr int kWriterRounds = 400;

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReaderRounds; ++i) {
        const bool useTry = (i + r) % 4 == 0;
        if (useTry) {
          if (!mu.try_lock_shared()) continue;
        } else {
          mu.lock_shared();
        }
        readersIn.fetch_add(1, kRelaxed);
        if (writersIn.load(kRelaxed) != 0) faults.fetch_add(1, kRelaxed);
        const long a = first;
        std::this_thread::yield();
        if (second != a) faults.fetch_add(1, kRelaxed);
        readersIn.fetch_sub(1, kRelaxed);
        mu.unlock_shared();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWriterRounds; ++i) {
        const bool useTry = (i + w) % 4 == 0;
        if (useTry) {
          if (!mu.try_lock()) continue;
        } else {
          mu.lock();
        }
        if (writersIn.fetch_add(1, kRelaxed) != 0 || readersIn.load(kRelaxed) != 0) {
          faults.fetch_add(1, kRelaxed);
        }
        ++first;
        std::this_thread::yield();
        ++second;
        writersIn.fetch_sub(1, kRelaxed);
        writes.fetch_add(1, kRelaxed);
        mu.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(first, writes);
  EXPECT_EQ(second, writes);
  EXPECT_GE(writes, kWriters * kWriterRounds * 3 / 4);
}

}  // namespace
}  // namespace sdk
