#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelvam::testing {

// A fresh folder below the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

// Polls `done` until it holds or the deadline passes; GTK events are handled
// meanwhile when `pumpGtk` is set. Returns the last value of `done`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline, bool pumpGtk = false);

// Loads the HTML text and runs the window's loop until something ends it or
// the deadline passes. False when the deadline ended it.
}  // namespace kelvam::testing
namespace kelvam {
class Window;
}
namespace kelvam::testing {
bool RunPageUntilDone(Window& window, const std::string& html, std::chrono::milliseconds deadline);

// True when a display can be opened; the tests that need one fail without it.
bool HaveDisplay();

}  // namespace kelvam::testing
