/*
 * Gives the host tests scratch folders, whole-file reads and writes, a polling wait and a bounded
 * run of a page in a window. TempDir makes a unique folder and deletes it with its content when
 * destroyed. RunPageUntilDone arms a GLib timeout that terminates the window if the page has not
 * ended its loop first.
 */
#include "host_test_support.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "cmd/kelvam/gtk_display.hpp"
#include "cmd/kelvam/window.hpp"

namespace kelvam::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvam-host-XXXXXX").string();
    // mkdtemp rewrites the trailing X's in place, which is why the pattern is a mutable string
    // that then becomes the folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error is dropped so the destructor never throws.
    std::filesystem::remove_all(dir, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline, bool pumpGtk) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        // done is asked once more at the deadline, so a condition met during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() >= until) return done();
        if (pumpGtk) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(2000);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

bool RunPageUntilDone(Window& window, const std::string& html, std::chrono::milliseconds deadline) {
    struct Timeout {
        Window* window;
        bool fired = false;
    } timeout{&window};
    window.LoadHTML(html);
    const guint source = g_timeout_add(static_cast<guint>(deadline.count()), [](gpointer data) -> gboolean {
        auto* t = static_cast<Timeout*>(data);
        t->fired = true;
        t->window->Terminate();
        return G_SOURCE_REMOVE;
    }, &timeout);
    window.Run();
    // When the loop ended on its own, the source is still armed with a pointer to the stack-local
    // timeout, so it must be removed before returning.
    if (!timeout.fired) g_source_remove(source);
    return !timeout.fired;
}

bool HaveDisplay() {
    return EnsureGtk();
}

}  // namespace kelvam::testing
