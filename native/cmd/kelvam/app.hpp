#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/settings.hpp"

namespace kelvam {

class Window;

// The program: start-up, the message loop and shutdown. Returns the exit
// status (0 on every path but a failed bind, which ends the process with 1
// before returning). Main thread only.
int RunApplication();

// For tests that run the program in-process: the engine's durations instead
// of the product's, and a look at the window once the bridge is bound and
// before the page loads (the place to bind a function of the test's own).
// The program's behaviour is otherwise that of RunApplication().
struct ApplicationHooks {
    std::optional<Timings> timings;
    std::function<void(const std::shared_ptr<Window>&)> onWindow;
};
int RunApplication(const ApplicationHooks& hooks);

}  // namespace kelvam
