#pragma once

// Runs the real program in this process and drives its page by script.
//
// The program (start-up, window, page, manager, store) runs on the main
// thread, as it does in production; the test's steps run on a thread of their
// own and reach the page through the window's dispatch queue. A step
// evaluates an expression in the page and gets its value back as JSON through
// a function the test binds on the window next to the program's own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"

namespace kelvam {
class Window;
}

namespace kelvam::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Short engine timings for tests: a one-second refresh period, a start-up
// limit of a few seconds, runtime folders below `runtimeParent`.
Timings ShortTimings(const std::string& runtimeParent);

// What a page expression gave: its JSON value, or the text of what it threw.
struct PageValue {
    bool ok = false;
    json value;
};

class ProgramRun {
public:
    explicit ProgramRun(Timings timings);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Main thread. Runs the program until it ends, with `steps` running on a
    // thread of its own meanwhile; when the steps return, the program is asked
    // to end unless it has already. Returns the program's exit status.
    int Run(const std::function<void(ProgramRun&)>& steps);

    // Steps thread. Evaluates a script expression (a promise is awaited) in the
    // page; nothing when no answer came by the deadline (no page yet, or the
    // program has ended).
    std::optional<PageValue> Evaluate(const std::string& expression, std::chrono::milliseconds deadline = 5s);
    // The value of an expression that must not throw; null when it did or
    // when no answer came.
    json Value(const std::string& expression, std::chrono::milliseconds deadline = 5s);
    // Runs a statement list in the page without waiting for it.
    void Execute(const std::string& script);
    // Waits in the page until the expression is truthy; false at the deadline.
    bool WaitUntil(const std::string& expression, std::chrono::milliseconds deadline);

    // Steps thread. Saves what the web view shows as <dir>/<name>.png, after the
    // page has drawn its current state. False when that failed.
    bool Screenshot(const std::string& directory, const std::string& name);

    // Steps thread. How long a task waits in the window thread's queue before
    // it runs; nothing when it did not run by the deadline.
    std::optional<std::chrono::milliseconds> WindowThreadDelay(std::chrono::milliseconds deadline = 10s);

    // Any thread. Ends the program's loop as its quit function would.
    void Terminate();
    bool Ended() const;

private:
    void onWindow(const std::shared_ptr<Window>& window);
    void dispatch(std::function<void(Window&)> task);

    Timings timings;
    mutable std::mutex mu;
    std::condition_variable changed;
    std::shared_ptr<Window> window;
    bool ended = false;
    long long nextQuery = 0;
    std::map<long long, std::string> answers;
};

// The JSON text of a page expression that reads the page as a person sees it
// (see the helpers in e2e_support.cpp): "__e2e.facts()".
inline constexpr const char* kFacts = "__e2e.facts()";
// Installs the page helpers once the page has drawn its first state.
bool InstallPageHelpers(ProgramRun& run, std::chrono::milliseconds deadline = 30s);

// A JavaScript string literal for the text.
std::string JsText(const std::string& text);

// Sets an input's value and sends the input event, as typing does.
std::string TypeInto(const std::string& id, const std::string& value);
// Clicks the element with this id (or selector, when it starts with one of
// "[.#").
std::string Click(const std::string& idOrSelector);

// Processes of `executable` that are alive (not zombies) and whose
// environment holds `marker` ("NAME=value").
std::vector<int> LiveProcesses(const std::string& executable, const std::string& marker);
// Entries of a folder (names only); empty when it does not exist.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace kelvam::e2e
