#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "core/probe.hpp"
#include "core/profile.hpp"
#include "core/result.hpp"

namespace kelvam {

// Status codes of a tunnel session.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusPreparing = "preparing";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusFailed = "failed";

// Kinds of a health verdict.
inline constexpr std::string_view kHealthUnknown = "unknown";
inline constexpr std::string_view kHealthChecking = "checking";
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthUnhealthy = "unhealthy";
inline constexpr std::string_view kHealthInactive = "inactive";

// Levels of an activity entry.
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelSuccess = "success";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";

inline constexpr std::size_t kActivityLimit = 60;

// Chinese label of a status code; empty for an unknown code.
std::string_view StatusLabel(std::string_view status);
// Chinese label of a health kind; empty for an unknown kind.
std::string_view HealthLabel(std::string_view kind);
// Preparing, connecting, online and stopping.
bool IsRunningStatus(std::string_view status);
// The overall label of a snapshot: the status label, except for an online
// session with an unhealthy verdict ("本地异常", or "公网异常", which wins).
std::string_view OverallLabel(std::string_view status, std::string_view localKind,
                              std::string_view publicKind);
// Good local health, and good public health where a public address is known.
bool OverallHealthy(std::string_view localKind, std::string_view publicKind, bool hasPublicURL);
// The verdict on a public address from its probe; `edgeConnected` is the
// session's flag when the refresh began.
Health PublicVerdict(const ProbeResult& result, bool edgeConnected);

// Line reading of a tunnel client's output stream. A line ends at a line feed
// (a carriage return right before it is dropped); a last line without a line
// feed still counts. The buffer starts at 4 KiB and doubles up to 1 MiB; a
// line that does not fit into 1 MiB together with its line ending ends the
// reading, as do the end of the stream and a read error. `onLine` gets each
// line untrimmed.
inline constexpr std::size_t kOutputBufferStart = 4096;
inline constexpr std::size_t kOutputBufferLimit = 1 << 20;
using OutputRead = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
void ScanOutputLines(const OutputRead& read, const std::function<void(std::string_view)>& onLine);

// Version text of the tunnel client at `path`: "未找到" without a path, the
// fixed fallback "2026.7.3" when the program fails, prints nothing usable or
// does not end within `timeout` (it is killed then).
std::string installedCloudflaredVersion(const std::string& path,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Kills the child's process group (falling back to the child alone). No child
// is no error.
Result<> killProcessTree(const std::shared_ptr<ChildProcess>& child);

// What the engine knows about one running tunnel client beyond its process:
// how many of its output readers still run, the last line it wrote that did
// not reach the activity log, and whether its exit has been handled.
struct childRun {
    std::mutex mu;
    std::condition_variable cv;
    int readersLeft = 2;
    std::string lastLine;
    bool lastLineLogged = true;
    bool exitHandled = false;
};

// One tunnel: its status, health verdicts, public address, tunnel client
// child and activity log.
//
// Thread contract: every operation may be called from any thread. `mu` guards
// every field; it is held only for short sections and never while calling the
// change callback, another session operation or doing blocking work.
// Background work (the start task, output readers, exit waiter, timers,
// refreshes) holds a shared_ptr (or locks a weak_ptr) of the session, so a
// session dropped by its manager stays valid until that work has ended.
class tunnelSession : public std::enable_shared_from_this<tunnelSession> {
public:
    using ChangeCallback = std::function<void()>;

    tunnelSession(Profile profile, std::string cloudflaredPath, ChangeCallback onChange,
                  Timings timings);
    tunnelSession(const tunnelSession&) = delete;
    tunnelSession& operator=(const tunnelSession&) = delete;

    SessionSnapshot snapshot() const;
    void updateProfile(const Profile& profile);
    void appendActivity(std::string_view level, std::string message, bool skipIfRepeated = false);
    void clearActivity();
    void fail(const std::string& message);
    void failIfCurrent(std::uint64_t token, const std::string& message);
    bool isCurrentToken(std::uint64_t token) const;
    void notify();
    // Detaches the change callback, kills the tunnel client and waits (within
    // disposeExitTimeout) until its exit has been handled and its runtime
    // folder removed.
    void dispose();

    // Returns at once; the attempt continues on a start task.
    void start();
    // The user's stop: returns at once, the kill runs on a background task.
    void stop() { stopWithMode(false); }
    void stopWithMode(bool synchronousKill);
    // Blocks for the probes; run on background tasks only.
    void refreshHealth();

    // Reads one output stream of the current child until it ends.
    void consumeOutput(Pipe& stream, const std::shared_ptr<childRun>& run = nullptr);
    // Acts on one trimmed line. True when the line was acted upon (its text or
    // its meaning reached the session); false when it was ignored.
    bool handleOutputLine(std::string_view line);
    void markOnlineIfReady();
    // The exit of `child` with its exit status (0 is an orderly end, a
    // negative status is unknown). `unloggedLine` is the child's last output
    // line that did not reach the log, reported before an abnormal exit.
    void handleExit(const std::shared_ptr<ChildProcess>& child, int exitStatus,
                    std::optional<std::string> unloggedLine = std::nullopt);

    const Timings& timingsForTesting() const { return timings; }

private:
    void resetToIdleLocked();
    void runStartTask(std::uint64_t token, Profile profile);
    void launch(std::uint64_t token, const ResolvedOrigin& origin, const Profile& profile);
    void startupTimeout(const std::shared_ptr<ChildProcess>& child, std::uint64_t token);

    mutable std::mutex mu;
    Profile profile;
    const std::string cloudflaredPath;
    ChangeCallback onChange;
    std::string status{kStatusIdle};
    std::string statusMessage;
    Health localHealth{std::string(kHealthUnknown), "", ""};
    Health publicHealth{std::string(kHealthInactive), "", ""};
    std::optional<std::string> publicURL;
    std::string activeOrigin;
    std::optional<std::string> connectedAt;
    std::optional<std::string> lastCheckedAt;
    std::vector<Activity> activity;
    std::shared_ptr<ChildProcess> command;
    std::shared_ptr<childRun> commandRun;
    std::string runtimeDirectory;
    bool stopRequested = false;
    bool edgeConnected = false;
    TimerHandle startupTimer;
    std::uint64_t startToken = 0;
    bool healthCheckInProgress = false;
    const Timings timings;
};

std::shared_ptr<tunnelSession> newTunnelSession(Profile profile, std::string cloudflaredPath,
                                                tunnelSession::ChangeCallback onChange,
                                                Timings timings = {});

}  // namespace kelvam
