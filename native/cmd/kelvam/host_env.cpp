/*
 * Works out where per-user data lives and where the tunnel client is, from environment values and
 * the file system. Each public lookup has a From form that takes those values as arguments; the
 * plain form reads them with getenv and passes them in. Legacy migration reads a file whole and
 * writes it back whole, creating the target folder first.
 */
#include "cmd/kelvam/host_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"

namespace kelvam {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Adds a slash only when dir lacks one, so join("/a/", "b") and join("/a", "b") both give "/a/b";
// an empty dir gives the name alone.
std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "."; "/" and "." come back unchanged, which is
// what ends the recursion in createDataFolder.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<std::string> readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close, which could overwrite errno.
            const std::string error = "read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return Fail(error);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Writes the file whole through a temporary file in the same folder and a
// rename, so a crash never leaves a half-written profile file behind.
bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // mkstemp creates the file 0600; fchmod sets the requested mode before any bytes land.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync comes before rename so the new name only points at content already on disk; close runs
    // even after a failed write, so the descriptor is always released.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Only a regular file the real user may execute counts, so a folder of that name on PATH is
    // passed over.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> applicationDataDirectoryFrom(std::string_view appData, std::string_view xdgConfigHome,
                                                 std::string_view home) {
    std::string base;
    if (!appData.empty()) {
        base = appData;
    } else if (!xdgConfigHome.empty()) {
        // Only XDG_CONFIG_HOME must be absolute; APPDATA and HOME are used as given. With only
        // HOME="/home/u" set, the result is "/home/u/.config/FenlorKelvam".
        if (xdgConfigHome.front() != '/') {
            return Fail("path in $XDG_CONFIG_HOME is relative");
        }
        base = xdgConfigHome;
    } else if (!home.empty()) {
        base = join(home, ".config");
    } else {
        return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    return join(base, kProductName);
}

Result<std::string> applicationDataDirectory() {
    return applicationDataDirectoryFrom(env("APPDATA"), env("XDG_CONFIG_HOME"), env("HOME"));
}

Result<> createDataFolder(const std::string& path) {
    if (path.empty()) return Fail("mkdir : no such file or directory");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail("mkdir " + path + ": not a directory");
    }
    const std::string parent = parentOf(path);
    // Recurses toward the root until an existing folder is found. For "a/b" with neither present,
    // "." is found, then "a" and "a/b" are made in that order.
    if (parent != path) {
        auto made = createDataFolder(parent);
        if (!made) return made;
    }
    // EEXIST is tolerated since the folder may appear between the stat and the mkdir; the stat
    // afterwards confirms a folder, not a file, is in place.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + path + ": " + std::strerror(errno));
    }
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail("mkdir " + path + ": not a directory");
    }
    return {};
}

void migrateLegacyProfileFrom(const std::string& profilePath, std::string_view appData) {
    struct stat st {};
    // lstat, so a profile path that exists even as a dangling link is left alone.
    if (::lstat(profilePath.c_str(), &st) == 0) return;
    if (appData.empty()) return;
    const std::string legacy[] = {
        join(join(appData, "fenlor-kelvam-windows"), "profiles.json"),
        join(join(appData, "FenLorKelVam"), "profiles.json"),
    };
    for (const std::string& path : legacy) {
        auto bytes = readWhole(path);
        if (!bytes) continue;
        (void)createDataFolder(parentOf(profilePath));
        // When the write fails, the next legacy file is tried; a failed folder creation shows up
        // only as that failed write.
        if (writeFileAtomically(profilePath, *bytes, 0600)) return;
    }
}

void migrateLegacyProfile(const std::string& profilePath) {
    migrateLegacyProfileFrom(profilePath, env("APPDATA"));
}

std::string executableDirectory() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not terminate the text, and a result that fills the whole buffer may be cut
    // short, so it is treated as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "";
    buffer.resize(static_cast<std::size_t>(n));
    return parentOf(buffer);
}

std::string locateCloudflaredFrom(std::string_view overridePath, std::string_view executableDir,
                                  std::string_view searchPath) {
    const std::string chosen(TrimSpace(overridePath));
    // The override only has to exist; unlike PATH entries, it is not checked for being an
    // executable regular file.
    if (!chosen.empty() && exists(chosen)) return chosen;
    if (!executableDir.empty()) {
        for (const char* candidate : {"cloudflared", "vendor/cloudflared"}) {
            const std::string path = join(executableDir, candidate);
            if (exists(path)) return path;
        }
    }
    // Like a shell's command lookup, but relative entries (the current
    // folder) never count: a program should not run what happens to sit in
    // the folder it was started from.
    std::size_t start = 0;
    // The <= lets the loop visit an empty last entry after a trailing colon; an empty searchPath
    // makes one pass over an empty entry and yields "".
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        const std::string_view dir = searchPath.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            const std::string path = join(dir, "cloudflared");
            if (isExecutableFile(path)) return path;
        }
        start = end + 1;
    }
    return "";
}

std::string locateCloudflared() {
    return locateCloudflaredFrom(env("FENLOR_CLOUDFLARED_PATH"), executableDirectory(), env("PATH"));
}

}  // namespace kelvam
