#pragma once

// Shared helpers of the engine tests: temporary folders, waiting for a
// condition with a deadline, the environment of the stand-in tunnel client,
// and counts of this process's children, threads and descriptors.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/session.hpp"
#include "app/tasks.hpp"
#include "../support/cloudflared/fake_cloudflared.hpp"

namespace kelvam::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string FakeCloudflared() {
    return KELVAM_FAKE_CLOUDFLARED;
}

// A fresh folder removed at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::random_device device;
        path_ = fs::temp_directory_path() / ("kelvam-engine-test-" + std::to_string(device()) +
                                             std::to_string(device()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets environment variables for the children started afterwards and puts
// the old values back at the end. Only used while no background task runs,
// since the engine reads the environment when it starts a child.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv& set(const std::string& name, const std::string& value) {
        const char* old = ::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Counts change signals and lets a test wait for a condition that a change
// makes true. Polls as well, at a coarse interval, for conditions that no
// change signal announces (a child's end, a folder's removal).
class ChangeWatch {
public:
    std::function<void()> callback() {
        return [this] {
            {
                std::lock_guard lock(mu);
                ++changes;
            }
            cv.notify_all();
        };
    }
    int count() {
        std::lock_guard lock(mu);
        return changes;
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu);
        while (true) {
            lock.unlock();
            bool met = condition();
            lock.lock();
            if (met) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            cv.wait_for(lock, 20ms);
        }
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    int changes = 0;
};

// Waits for a condition that nothing signals, with a deadline.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    ChangeWatch watch;
    return watch.waitFor(condition, limit);
}

inline std::vector<int> ChildPids() {
    std::vector<int> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid = 0;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

inline std::size_t CountEntries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}
inline std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }
inline std::size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }

inline std::vector<fs::path> RuntimeFolders(const fs::path& parent) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.path().filename().string().starts_with("fenlor-kelvam-")) found.push_back(entry.path());
    }
    return found;
}

inline bool ProcessGone(int pid) {
    // A process that is gone or a zombie that nobody will reap any more
    // counts as dead; our own children are reaped by the engine.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

inline std::vector<std::string> Messages(const SessionSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& a : s.Activity) out.push_back(a.Message);
    return out;
}

inline int CountMessage(const SessionSnapshot& s, const std::string& message) {
    return static_cast<int>(std::count_if(s.Activity.begin(), s.Activity.end(),
                                          [&](const Activity& a) { return a.Message == message; }));
}

inline Profile LocalProfile(const std::string& scheme, int port, bool skip = false) {
    Profile p = NewProfile("测试服务");
    p.Scheme = scheme;
    p.Host = "127.0.0.1";
    p.PortText = std::to_string(port);
    p.SkipTLSVerification = skip;
    return p;
}

// Durations short enough for tests; the start-up timeout stays long unless a
// test is about it.
inline Timings FastTimings(const fs::path& runtimeParent) {
    Timings t;
    t.monitorFirstDelay = 50ms;
    t.monitorPeriod = 200ms;
    t.startupTimeout = 20s;
    t.onlineRefreshDelay = 100ms;
    t.originProbeTimeout = 2s;
    t.publicProbeTimeout = 500ms;
    t.versionQueryTimeout = 3s;
    t.outputDrainTimeout = 1s;
    t.disposeExitTimeout = 10s;
    t.runtimeParent = runtimeParent.string();
    return t;
}

}  // namespace kelvam::testing
