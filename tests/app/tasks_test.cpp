#include "app/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvam {
namespace {

using namespace std::chrono_literals;

// Waits for a condition with a deadline instead of sleeping.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A latch a test can open from another thread.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return open; });
    }
};

TEST(Background, CountsTasksUntilTheyEndAndSurvivesExceptions) {
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    Gate release;
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) {
        RunBackground([&] {
            release.Wait();
            ++ran;
            if (ran % 2 == 0) throw std::runtime_error("task failure");
        });
    }
    EXPECT_EQ(RunningBackgroundTasks(), 8u);
    EXPECT_FALSE(WaitBackgroundIdle(20ms));
    release.Open();
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(RunningBackgroundTasks(), 0u);
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Background, IdleMeansTheTaskThreadsHaveExited) {
    // A first task lets the runtime start its own helper threads (the
    // thread sanitizer has one) before the count is taken.
    RunBackground([] {});
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    const auto before = threadCount();
    Gate release;
    for (int i = 0; i < 40; ++i) RunBackground([&] { release.Wait(); });
    EXPECT_EQ(threadCount(), before + 40);
    release.Open();
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    EXPECT_EQ(threadCount(), before);
}

TEST(Background, ReleasesWhatTheTaskCapturedBeforeCountingItDone) {
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    RunBackground([token = std::move(token)] {});
    ASSERT_TRUE(WaitBackgroundIdle(10s));
    EXPECT_TRUE(watch.expired());
}

TEST(Scheduler, RunsTimersInDueOrderAndEqualDelaysInArmingOrder) {
    Scheduler scheduler;
    std::mutex mu;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mu);
            order.push_back(n);
        };
    };
    // Armed out of order; the 0 ms ones keep their arming order.
    scheduler.After(60ms, record(4));
    scheduler.After(0ms, record(1));
    scheduler.After(30ms, record(3));
    scheduler.After(0ms, record(2));
    scheduler.After(-5ms, record(0));  // a negative delay counts as none
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mu);
        return order.size() == 5;
    }));
    std::lock_guard lock(mu);
    // The three immediate ones come first, 1 before 2; then 3 and 4.
    std::vector<int> late(order.end() - 2, order.end());
    EXPECT_EQ(late, (std::vector<int>{3, 4}));
    auto pos = [&](int n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(pos(1), pos(2));
}

TEST(Scheduler, DoesNotFireEarly) {
    Scheduler scheduler;
    std::atomic<bool> fired{false};
    auto armedAt = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point::rep> firedAt{0};
    auto handle = scheduler.After(50ms, [&] {
        firedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        fired = true;
    });
    EXPECT_TRUE(handle.Armed());
    ASSERT_TRUE(waitUntil([&] { return fired.load(); }));
    EXPECT_FALSE(handle.Armed());
    auto elapsed = std::chrono::steady_clock::duration(firedAt.load()) - armedAt.time_since_epoch();
    EXPECT_GE(elapsed, 50ms);
}

TEST(Scheduler, CancelBeforeFiringPreventsTheCallbackAndReleasesIt) {
    Scheduler scheduler;
    std::atomic<int> fired{0};
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    auto cancelled = scheduler.After(20ms, [&fired, token = std::move(token)] { ++fired; });
    auto later = cancelled;  // a copy shares the timer
    EXPECT_TRUE(later.Armed());
    cancelled.Cancel();
    EXPECT_FALSE(later.Armed());
    later.Cancel();  // cancelling twice is harmless
    TimerHandle{}.Cancel();  // so is an empty handle
    EXPECT_FALSE(TimerHandle{}.Armed());
    // What the cancelled callback captured is released without waiting for
    // its due time.
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }, 5s));
    std::atomic<bool> sentinel{false};
    scheduler.After(40ms, [&] { sentinel = true; });
    ASSERT_TRUE(waitUntil([&] { return sentinel.load(); }));
    EXPECT_EQ(fired.load(), 0);
}

TEST(Scheduler, CallbacksMayCancelAndArmTimers) {
    Scheduler scheduler;
    std::atomic<int> victimRuns{0};
    std::atomic<bool> selfCancelled{false};
    std::atomic<bool> chained{false};
    auto victim = std::make_shared<TimerHandle>();
    auto self = std::make_shared<TimerHandle>();
    *victim = scheduler.After(100ms, [&] { ++victimRuns; });
    std::mutex callerLock;  // a lock held around arming and Cancel, like a session's
    std::unique_lock arming(callerLock);
    *self = scheduler.After(0ms, [&, victim, self] {
        std::lock_guard lock(callerLock);
        victim->Cancel();
        self->Cancel();  // the running timer itself: no wait, no effect
        selfCancelled = !self->Armed();
        scheduler.After(0ms, [&] { chained = true; });
    });
    arming.unlock();
    ASSERT_TRUE(waitUntil([&] { return chained.load(); }));
    EXPECT_TRUE(selfCancelled.load());
    EXPECT_FALSE(victim->Armed());
    std::atomic<bool> after{false};
    scheduler.After(150ms, [&] { after = true; });
    ASSERT_TRUE(waitUntil([&] { return after.load(); }));
    EXPECT_EQ(victimRuns.load(), 0);
}

TEST(Scheduler, CancelNeverWaitsForARunningCallback) {
    Scheduler scheduler;
    Gate entered, release;
    auto handle = scheduler.After(0ms, [&] {
        entered.Open();
        release.Wait();
    });
    ASSERT_TRUE(entered.Wait());
    handle.Cancel();  // would deadlock if Cancel waited for the callback
    EXPECT_FALSE(handle.Armed());
    release.Open();
}

TEST(Scheduler, ManyTimersFromManyThreadsEachRunOnceOrNotAtAll) {
    Scheduler scheduler;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<std::vector<TimerHandle>> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto& slot = runs[t * kPerThread + i];
                handles[t].push_back(scheduler.After(std::chrono::milliseconds(i % 20), [&slot] { ++slot; }));
                if (i % 3 == 0) handles[t].back().Cancel();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(waitUntil([&] {
        for (auto& list : handles)
            for (auto& h : list)
                if (h.Armed()) return false;
        return true;
    }));
    // A barrier timer armed last with the longest delay runs after every
    // other callback has finished.
    std::atomic<bool> barrier{false};
    scheduler.After(25ms, [&] { barrier = true; });
    ASSERT_TRUE(waitUntil([&] { return barrier.load(); }));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            int n = runs[t * kPerThread + i].load();
            if (i % 3 == 0) {
                EXPECT_LE(n, 1) << "timer " << t << "/" << i;
            } else {
                EXPECT_EQ(n, 1) << "timer " << t << "/" << i;
            }
        }
    }
}

TEST(Scheduler, DestructionWithPendingTimersJoinsAndDropsThem) {
    std::atomic<int> fired{0};
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    TimerHandle pending;
    {
        Scheduler scheduler;
        pending = scheduler.After(1h, [&fired, token = std::move(token)] { ++fired; });
        for (int i = 0; i < 100; ++i) scheduler.After(std::chrono::milliseconds(i), [&] { ++fired; });
        EXPECT_TRUE(pending.Armed());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(pending.Armed());
    pending.Cancel();  // the scheduler is gone: still safe
    EXPECT_LE(fired.load(), 100);
}

TEST(Scheduler, SharedIsOneInstanceAndRuns) {
    EXPECT_EQ(&Scheduler::Shared(), &Scheduler::Shared());
    std::atomic<bool> fired{false};
    Scheduler::Shared().After(0ms, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired.load(); }));
}

}  // namespace
}  // namespace kelvam
