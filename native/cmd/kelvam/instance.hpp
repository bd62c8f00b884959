#pragma once

#include <string>

#include "core/result.hpp"

namespace kelvam {

// The single-instance guard: an exclusive lock that the kernel drops when the
// process ends, however it ends.
//
// Thread contract: main thread; moved, never shared.
class InstanceGuard {
public:
    InstanceGuard() = default;
    InstanceGuard(int fd, bool alreadyRunning) : fd(fd), running(alreadyRunning) {}
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    ~InstanceGuard();

    // True when another process holds the lock.
    bool AlreadyRunning() const { return running; }
    void Close();

private:
    int fd = -1;
    bool running = false;
};

// The lock file: FenLorKelVamNative.lock in $XDG_RUNTIME_DIR, else in the
// temporary folder with the user id in its name.
std::string InstanceLockPath();

// Opens the lock file and tries to lock it without waiting. The error is set
// only when the file cannot be opened or locked for another reason.
Result<InstanceGuard> acquireSingleInstance();
Result<InstanceGuard> acquireSingleInstanceAt(const std::string& lockPath);

}  // namespace kelvam
