#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kelvam/window.hpp"

namespace kelvam {

// The script that hands one state's JSON to the page's receiver; harmless
// before the page has defined it.
std::string StatePushScript(const std::string& stateJSON);

// Carries states from any thread into the page. At most one push task waits in
// the window's queue at a time and it takes the newest state when it runs, so
// a flood of broadcasts cannot pile up work on the window thread. Nor in the
// page: a state offered on another thread waits until the page has run the
// previous push (the newest such state wins), so the page is never handed
// states faster than it can draw them. A state offered on the window thread
// (by a bridge call) goes out at once, so it reaches the page before that call
// settles: either a waiting task is already ahead of the settlement in the
// queue, or the offer dispatches one.
//
// Thread contract: constructed on the window thread; Offer from any thread;
// the task runs on the window thread. Once the closed flag is set nothing more
// is evaluated.
class StatePusher : public std::enable_shared_from_this<StatePusher> {
public:
    StatePusher(std::shared_ptr<Window> window, std::shared_ptr<std::atomic<bool>> closed);

    void Offer(std::string stateJSON);

private:
    void deliver();
    void evaluated();

    std::shared_ptr<Window> window;
    std::shared_ptr<std::atomic<bool>> closed;
    const std::thread::id windowThread = std::this_thread::get_id();
    std::mutex mu;
    std::optional<std::string> pending;
    bool pendingFromWindowThread = false;
    bool taskQueued = false;
    int inPage = 0;  // pushes handed to the page and not yet run there
};

}  // namespace kelvam
