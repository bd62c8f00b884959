#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kelvam {

// Background tasks: each runs on a thread of its own (they block on probes,
// pipes and child exits). Every task is counted so that shutdown and tests can
// wait until all have ended instead of leaving threads behind.
void RunBackground(std::function<void()> task);
std::size_t RunningBackgroundTasks();
// True when no background task runs any more before the timeout; the threads
// of the ended tasks have then exited as well.
bool WaitBackgroundIdle(std::chrono::milliseconds timeout);

// A cancellable one-shot timer. The callback runs on the scheduler's thread
// and must be short: blocking work is handed to RunBackground.
class TimerHandle {
public:
    TimerHandle() = default;
    // Cancels the timer if it has not fired yet. Never waits for a running
    // callback, so it may be called from inside callbacks and under locks.
    void Cancel();
    // True from After until the timer fires or is cancelled.
    bool Armed() const;

    struct Slot;  // the scheduler's shared record of one timer

private:
    friend class Scheduler;
    std::shared_ptr<Slot> slot;
};

// One thread that runs delayed work in due order (timers due at the same
// moment run in the order they were armed). Callbacks run without any lock of
// the scheduler held, so they may arm and cancel timers themselves.
// Destroying a scheduler joins its thread; timers still pending never run.
// A scheduler must not be destroyed by one of its own callbacks.
class Scheduler {
public:
    // The process-wide scheduler, created on first use and never destroyed.
    static Scheduler& Shared();
    TimerHandle After(std::chrono::milliseconds delay, std::function<void()> task);

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace kelvam
