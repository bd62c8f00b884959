// Reading and interpreting the tunnel client's output.

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/session.hpp"
#include "app/tasks.hpp"
#include "core/text.hpp"
#include "core/tunnel_text.hpp"

namespace kelvam {

// Splits the stream read by `read` into lines ended by a line feed, with one trailing carriage
// return removed. The buffer starts at kOutputBufferStart bytes and doubles up to
// kOutputBufferLimit; `scanned` makes memchr resume where the last search stopped, so each byte is
// searched once. At the end of the stream any unterminated rest is handed out as a last line; a
// read error drops it.
void ScanOutputLines(const OutputRead& read, const std::function<void(std::string_view)>& onLine) {
    std::vector<char> buffer(kOutputBufferStart);
    std::size_t start = 0;    // first byte not yet handed out
    std::size_t scanned = 0;  // bytes from `start` known to hold no line feed
    std::size_t end = 0;      // end of the bytes read
    auto emit = [&](std::size_t length) {
        std::string_view line(buffer.data() + start, length);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine(line);
    };
    for (;;) {
        while (start + scanned < end) {
            const char* from = buffer.data() + start + scanned;
            const void* found = std::memchr(from, '\n', end - start - scanned);
            if (!found) {
                scanned = end - start;
                break;
            }
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - (buffer.data() + start));
            emit(length);
            start += length + 1;
            scanned = 0;
        }
        // A full buffer is first compacted by moving the unfinished line to the front; only when
        // that line already starts at the front is the buffer grown, and at the limit the scan
        // ends.
        if (end == buffer.size()) {
            if (start > 0) {
                std::memmove(buffer.data(), buffer.data() + start, end - start);
                end -= start;
                start = 0;
            } else if (buffer.size() >= kOutputBufferLimit) {
                return;  // a line that does not fit, with its line ending
            } else {
                buffer.resize(std::min(buffer.size() * 2, kOutputBufferLimit));
            }
        }
        auto n = read(buffer.data() + end, buffer.size() - end);
        // A read error ends the scan without handing out the unfinished line.
        if (!n) return;
        if (*n == 0) {
            if (start < end) emit(end - start);
            return;
        }
        end += *n;
    }
}

// Records the last non-empty trimmed line and whether handleOutputLine acted on it, so the exit
// waiter can report an unlogged final line; after the stream closes it decrements readersLeft and
// wakes the waiter.
void tunnelSession::consumeOutput(Pipe& stream, const std::shared_ptr<childRun>& run) {
    ScanOutputLines(
        [&stream](char* buffer, std::size_t size) { return stream.Read(buffer, size); },
        [&](std::string_view raw) {
            std::string_view line = TrimSpace(raw);
            if (line.empty()) return;
            bool handled = handleOutputLine(line);
            if (run) {
                std::lock_guard lock(run->mu);
                run->lastLine.assign(line);
                run->lastLineLogged = handled;
            }
        });
    stream.Close();
    if (run) {
        {
            std::lock_guard lock(run->mu);
            --run->readersLeft;
        }
        run->cv.notify_all();
    }
}

// Checks in a fixed order: public address, edge registration, quick tunnel request, then errors
// and warnings. The first three are handled even after a stop request; errors and warnings are
// not. Returns true when the line was acted on.
bool tunnelSession::handleOutputLine(std::string_view line) {
    if (line.empty()) return false;
    if (auto address = FindPublicURL(line)) {
        bool known = false;
        {
            std::lock_guard lock(mu);
            known = publicURL.has_value();
            // Only the first address is kept; a repeat returns true without a new log entry.
            if (!known) publicURL = std::move(*address);
        }
        if (known) return true;
        appendActivity(kLevelSuccess, "公网 HTTPS 链接已生成");
        markOnlineIfReady();
        return true;
    }
    if (line.find("Registered tunnel connection") != std::string_view::npos) {
        {
            std::lock_guard lock(mu);
            edgeConnected = true;
        }
        appendActivity(kLevelSuccess, "已连接 Cloudflare 边缘网络", true);
        markOnlineIfReady();
        return true;
    }
    if (line.find("Requesting new quick Tunnel") != std::string_view::npos) {
        appendActivity(kLevelInfo, "正在申请免费的 " + std::string(QuickTunnelDomain()) + " 域名", true);
        return true;
    }
    {
        std::lock_guard lock(mu);
        if (stopRequested) return false;
    }
    // A line containing both "ERR " and "WRN " is logged as an error.
    if (line.find("ERR ") != std::string_view::npos || line.find("error=") != std::string_view::npos) {
        appendActivity(kLevelError, ReadableCloudflaredLine(line));
        if (line.find("Unable to reach the origin service") != std::string_view::npos) {
            {
                std::lock_guard lock(mu);
                publicHealth = Health{std::string(kHealthUnhealthy), "Cloudflare 无法访问本地服务", ""};
            }
            notify();
        }
        return true;
    }
    if (line.find("WRN ") != std::string_view::npos) {
        appendActivity(kLevelWarning, ReadableCloudflaredLine(line));
        return true;
    }
    return false;
}

void tunnelSession::markOnlineIfReady() {
    {
        std::lock_guard lock(mu);
        if (!edgeConnected || !publicURL || status == kStatusOnline) return;
        // Lines the child wrote before a stop or a start-up failure may still
        // be read afterwards; they must not bring the session back online.
        if (stopRequested || status == kStatusStopping || status == kStatusFailed) return;
        status = kStatusOnline;
        connectedAt = ISOTimeNow();
        publicHealth = Health{std::string(kHealthChecking), "", ""};
        startupTimer.Cancel();
        startupTimer = {};
    }
    notify();
    std::weak_ptr<tunnelSession> weak = weak_from_this();
    Scheduler::Shared().After(timings.onlineRefreshDelay, [weak] {
        if (auto self = weak.lock()) {
            RunBackground([self] { self->refreshHealth(); });
        }
    });
}

}  // namespace kelvam
