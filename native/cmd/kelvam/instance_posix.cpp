#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cmd/kelvam/instance.hpp"

namespace kelvam {

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : fd(std::exchange(other.fd, -1)), running(other.running) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
        running = other.running;
    }
    return *this;
}

InstanceGuard::~InstanceGuard() {
    Close();
}

void InstanceGuard::Close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::string InstanceLockPath() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] == '/') {
        return std::string(runtimeDir) + "/FenLorKelVamNative.lock";
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    return dir + "/FenLorKelVamNative-" + std::to_string(::getuid()) + ".lock";
}

Result<InstanceGuard> acquireSingleInstanceAt(const std::string& lockPath) {
    // Close-on-exec keeps the lock out of every child: a tunnel client that
    // outlived the program must not make the next start think it still runs.
    // O_NOFOLLOW: in a shared temporary folder the name could be a planted link.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Fail("open " + lockPath + ": " + std::strerror(errno));
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return InstanceGuard(fd, true);
        }
        const std::string error = "flock " + lockPath + ": " + std::strerror(errno);
        ::close(fd);
        return Fail(error);
    }
    return InstanceGuard(fd, false);
}

Result<InstanceGuard> acquireSingleInstance() {
    return acquireSingleInstanceAt(InstanceLockPath());
}

}  // namespace kelvam
