#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvam {

// The embedded-browser window: one top-level window holding one web view.
//
// Thread contract: every operation runs on the main thread (the one that
// created the window), except Dispatch, which any thread may call at any
// time, also after Destroy (the task is then dropped). The object may be
// released on any thread once Destroy has run.
class Window {
public:
    struct Options {
        std::string title;
        int width = 0;
        int height = 0;
        int minWidth = 0;
        int minHeight = 0;
        std::string iconPNG;     // PNG bytes; empty for no icon
        std::string dataFolder;  // the browser's data and cache live below it
        bool developerTools = false;
    };

    // How a bound function's argument is checked before the function runs.
    enum class Param {
        Text,    // a JSON string; null counts as the empty text
        Object,  // a JSON object, handed over as its JSON text; null is {}
    };

    // Gets the decoded arguments (texts as they are, objects as JSON text);
    // returns the result as JSON text ("null" for none) or the error whose
    // message rejects the page's promise.
    using Function = std::function<Result<std::string>(const std::vector<std::string>& args)>;
    using Task = std::function<void()>;

    // Shows the window, centred and focused. Absent when no display can be
    // opened or the browser cannot be created.
    static std::shared_ptr<Window> Create(const Options& options);

    virtual ~Window() = default;

    // Makes `name` a global function of every page loaded afterwards. It
    // returns a promise that the host settles through the dispatch queue, so
    // tasks dispatched while the function runs reach the page first. Fails
    // for a name that is not a plain identifier or is bound already.
    virtual Result<> Bind(const std::string& name, std::vector<Param> params, Function function) = 0;
    virtual void LoadHTML(const std::string& html) = 0;
    // Runs the message loop until Terminate or until the user closes the window.
    virtual void Run() = 0;
    // Any thread. Tasks run on the main thread in the order of dispatch, while
    // the loop runs, never with the queue's lock held.
    virtual void Dispatch(Task task) = 0;
    // Evaluates script in the current page without waiting for its outcome.
    virtual void Eval(const std::string& script) = 0;
    // Evaluates script in the current page and runs `done` on the main thread
    // once the page has run it (or could not). Eval returns as soon as the
    // script is on its way, so this is how a sender learns the page's pace.
    virtual void EvalThen(const std::string& script, Task done) {
        Eval(script);
        if (done) done();
    }
    virtual void Terminate() = 0;
    // Destroys the window and its browser; later calls do nothing and queued
    // tasks are dropped.
    virtual void Destroy() = 0;
};

}  // namespace kelvam
