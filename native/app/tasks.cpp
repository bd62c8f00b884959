#include "app/tasks.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvam {

// ---------------------------------------------------------------------------
// Background tasks

namespace {

struct BackgroundCounter {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    // Threads whose task still runs, and threads whose task has ended and
    // that wait to be joined. Joining them lets WaitBackgroundIdle promise
    // that the threads themselves are gone, not only their tasks.
    std::map<std::thread::id, std::thread> busy;
    std::vector<std::thread> ended;
};

// Never destroyed: task threads may still finish after static destruction
// has begun, and they must find the counter intact.
BackgroundCounter& counter() {
    static auto* c = new BackgroundCounter;
    return *c;
}

constexpr std::size_t kJoinBatch = 16;

void joinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
}

// Runs the task and destroys it before the task counts as ended, so whatever
// it captured (a session, a child handle) is released by the time a waiter
// sees the count drop. Exceptions end the task, never the program.
void runTask(std::function<void()>& task) {
    std::function<void()> local = std::move(task);
    try {
        local();
    } catch (...) {
    }
    try {
        local = nullptr;
    } catch (...) {
    }
}

// The last step of a task thread: hands its own handle over for joining.
void threadEnded() {
    auto& c = counter();
    std::lock_guard lock(c.mu);
    auto it = c.busy.find(std::this_thread::get_id());
    if (it != c.busy.end()) {
        c.ended.push_back(std::move(it->second));
        c.busy.erase(it);
    }
    if (--c.running == 0) c.idle.notify_all();
}

}  // namespace

void RunBackground(std::function<void()> task) {
    if (!task) return;
    auto& c = counter();
    auto holder = std::make_shared<std::function<void()>>(std::move(task));
    std::vector<std::thread> toJoin;
    {
        std::lock_guard lock(c.mu);
        ++c.running;
        try {
            // Created under the lock, so the thread cannot report its end
            // before its handle is recorded.
            std::thread t([holder] {
                runTask(*holder);
                threadEnded();
            });
            c.busy.emplace(t.get_id(), std::move(t));
            holder.reset();
        } catch (...) {
            --c.running;
        }
        if (c.ended.size() >= kJoinBatch) toJoin.swap(c.ended);
    }
    joinAll(toJoin);
    if (holder && *holder) {
        // No thread to be had (resource exhaustion). Dropping the task could
        // leave a session waiting for ever, so it runs here instead.
        runTask(*holder);
    }
}

std::size_t RunningBackgroundTasks() {
    auto& c = counter();
    std::lock_guard lock(c.mu);
    return c.running;
}

bool WaitBackgroundIdle(std::chrono::milliseconds timeout) {
    auto& c = counter();
    std::vector<std::thread> toJoin;
    {
        std::unique_lock lock(c.mu);
        if (!c.idle.wait_for(lock, timeout, [&] { return c.running == 0; })) return false;
        toJoin.swap(c.ended);
    }
    joinAll(toJoin);
    return true;
}

// ---------------------------------------------------------------------------
// Timers

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, std::uint64_t>;  // due time, then arrival order

enum SlotState : std::uint8_t { kArmed, kFired, kCancelled };

struct Core;

}  // namespace

struct TimerHandle::Slot {
    std::atomic<std::uint8_t> state{kArmed};
    Key key;
    std::weak_ptr<Core> core;
};

namespace {

struct Core {
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::uint64_t nextSeq = 0;
    struct Entry {
        std::shared_ptr<TimerHandle::Slot> slot;
        std::function<void()> task;
    };
    std::map<Key, Entry> queue;
    // Entries taken out by Cancel. Their tasks are destroyed on the scheduler
    // thread, never inside Cancel: the caller may hold locks that whatever the
    // task captured would take in its destructor.
    std::vector<std::map<Key, Entry>::node_type> cancelled;
};

}  // namespace

struct Scheduler::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::thread thread;

    void run() {
        auto& c = *core;
        std::unique_lock lock(c.mu);
        while (true) {
            if (!c.cancelled.empty()) {
                auto dead = std::move(c.cancelled);
                c.cancelled.clear();
                lock.unlock();
                dead.clear();
                lock.lock();
                continue;
            }
            if (c.stopping) return;
            if (c.queue.empty()) {
                c.wake.wait(lock);
                continue;
            }
            auto due = c.queue.begin()->first.first;
            if (Clock::now() < due) {
                c.wake.wait_until(lock, due);
                continue;
            }
            auto node = c.queue.extract(c.queue.begin());
            lock.unlock();
            auto& entry = node.mapped();
            std::uint8_t expected = kArmed;
            if (entry.slot->state.compare_exchange_strong(expected, kFired)) {
                try {
                    entry.task();
                } catch (...) {
                }
            }
            try {
                entry.task = nullptr;
            } catch (...) {
            }
            node = {};
            lock.lock();
        }
    }
};

void TimerHandle::Cancel() {
    if (!slot) return;
    std::uint8_t expected = kArmed;
    if (!slot->state.compare_exchange_strong(expected, kCancelled)) return;
    auto core = slot->core.lock();
    if (!core) return;
    {
        std::lock_guard lock(core->mu);
        auto node = core->queue.extract(slot->key);
        if (!node.empty()) {
            core->cancelled.push_back(std::move(node));
            core->wake.notify_one();
        }
    }
}

bool TimerHandle::Armed() const {
    return slot && slot->state.load() == kArmed;
}

Scheduler::Scheduler() : impl(std::make_unique<Impl>()) {
    impl->thread = std::thread([i = impl.get()] { i->run(); });
}

Scheduler::~Scheduler() {
    {
        std::lock_guard lock(impl->core->mu);
        impl->core->stopping = true;
        impl->core->wake.notify_one();
    }
    if (impl->thread.joinable()) impl->thread.join();
    // Timers still pending never fire; their handles report not armed.
    std::map<Key, Core::Entry> pending;
    std::vector<std::map<Key, Core::Entry>::node_type> cancelled;
    {
        std::lock_guard lock(impl->core->mu);
        pending.swap(impl->core->queue);
        cancelled.swap(impl->core->cancelled);
    }
    for (auto& [key, entry] : pending) entry.slot->state.store(kCancelled);
}

Scheduler& Scheduler::Shared() {
    // Deliberately never destroyed: background tasks may still arm timers
    // while the program exits, and a destroyed scheduler would be a dangling
    // reference for them.
    static auto* shared = new Scheduler;
    return *shared;
}

TimerHandle Scheduler::After(std::chrono::milliseconds delay, std::function<void()> task) {
    TimerHandle handle;
    handle.slot = std::make_shared<TimerHandle::Slot>();
    if (!task) {
        handle.slot->state.store(kCancelled);
        return handle;
    }
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    auto& c = *impl->core;
    handle.slot->core = impl->core;
    std::lock_guard lock(c.mu);
    if (c.stopping) {
        handle.slot->state.store(kCancelled);
        return handle;
    }
    handle.slot->key = Key{Clock::now() + delay, c.nextSeq++};
    bool first = c.queue.empty() || handle.slot->key < c.queue.begin()->first;
    c.queue.emplace(handle.slot->key, Core::Entry{handle.slot, std::move(task)});
    if (first) c.wake.notify_one();
    return handle;
}

}  // namespace kelvam
