/*
 * Keeps one process-wide log descriptor, standard error until configureLogging swaps in app.log,
 * and routes both this program's lines and GLib's default-handler messages through LogLine.
 * LogLine stamps each message and writes it under a mutex, so lines from different threads do not
 * interleave.
 */
#include "cmd/kelvam/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <ctime>
#include <mutex>

namespace kelvam {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

// Loops over short writes and retries on EINTR; any other error silently drops the rest of the
// line.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void glibToLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const char* kind = (level & G_LOG_LEVEL_ERROR)      ? "ERROR"
                       : (level & G_LOG_LEVEL_CRITICAL) ? "CRITICAL"
                       : (level & G_LOG_LEVEL_WARNING)  ? "WARNING"
                       : (level & G_LOG_LEVEL_MESSAGE)  ? "Message"
                       : (level & G_LOG_LEVEL_INFO)     ? "INFO"
                                                        : "DEBUG";
    // Any value of G_MESSAGES_DEBUG, even an empty one, lets info and debug messages through.
    if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) {
        // GLib's own rule: debug output only when asked for.
        const char* wanted = g_getenv("G_MESSAGES_DEBUG");
        if (wanted == nullptr) return;
    }
    // Domain "Gtk" at warning level gives "Gtk-WARNING: text".
    std::string line = domain ? std::string(domain) + "-" : std::string();
    line += kind;
    line += ": ";
    line += message ? message : "";
    LogLine(line);
}

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    // The 19-character stamp fits the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &utc);
    std::string line = "[FenlorKelvam ";
    line += kVersionText;
    line += "] ";
    line += stamp;
    line += ' ';
    line += message;
    if (message.empty() || message.back() != '\n') {
        line += '\n';
    }
    return line;
}

void configureLogging(const std::string& dataFolder) {
    const std::string path = dataFolder + "/app.log";
    // Opened outside the lock; only the swap of the descriptor needs it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    {
        std::lock_guard lock(logMutex);
        if (fd >= 0) {
            // Kept open until the process ends.
            logFd = fd;
        }
    }
    g_log_set_default_handler(glibToLog, nullptr);
}

void LogLine(std::string_view message) {
    // Formatting happens before the lock is taken, so only the write is serialised.
    const std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
    std::lock_guard lock(logMutex);
    writeAll(logFd, line);
}

}  // namespace kelvam
