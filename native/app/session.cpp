// The tunnel session's record, snapshot, activity log, failure and stop
// handling, exit handling and health refresh.

#include "app/session.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/tasks.hpp"
#include "core/probe.hpp"

namespace kelvam {
namespace {

// Builds a Health from a kind and optional message with an empty label; the label is filled in by
// labelled only when a snapshot is taken.
Health verdict(std::string_view kind, std::string message = {}) {
    return Health{std::string(kind), std::move(message), ""};
}

// Works on its own copy, so the health stored in the session keeps an empty Label and only the
// snapshot carries the display text for its kind.
Health labelled(Health h) {
    h.Label = std::string(HealthLabel(h.Kind));
    return h;
}

}  // namespace

// Maps each known status constant to its display text; any other string yields an empty view,
// which the snapshot then shows as an empty label.
std::string_view StatusLabel(std::string_view status) {
    if (status == kStatusIdle) return "未启动";
    if (status == kStatusPreparing) return "检查中";
    if (status == kStatusConnecting) return "连接中";
    if (status == kStatusOnline) return "运行中";
    if (status == kStatusStopping) return "停止中";
    if (status == kStatusFailed) return "启动失败";
    return {};
}

// Same mapping for health kinds; an unrecognised kind gives an empty view.
std::string_view HealthLabel(std::string_view kind) {
    if (kind == kHealthHealthy) return "正常";
    if (kind == kHealthUnhealthy) return "异常";
    if (kind == kHealthUnknown) return "等待检测";
    if (kind == kHealthChecking) return "检测中";
    if (kind == kHealthInactive) return "未启动";
    return {};
}

// Preparing, connecting, online and stopping count as running, so updateProfile refuses changes in
// all four; idle, failed and any other string do not.
bool IsRunningStatus(std::string_view status) {
    return status == kStatusPreparing || status == kStatusConnecting || status == kStatusOnline ||
           status == kStatusStopping;
}

// Starts from the status label and overrides it only while online. The public check comes second,
// so when local and public are both unhealthy the public label is the one shown.
std::string_view OverallLabel(std::string_view status, std::string_view localKind,
                              std::string_view publicKind) {
    std::string_view label = StatusLabel(status);
    if (status == kStatusOnline && localKind == kHealthUnhealthy) label = "本地异常";
    if (status == kStatusOnline && publicKind == kHealthUnhealthy) label = "公网异常";
    return label;
}

// Example: local healthy with no public URL gives true whatever the public kind is; once a URL
// exists the public kind must be healthy too.
bool OverallHealthy(std::string_view localKind, std::string_view publicKind, bool hasPublicURL) {
    return localKind == kHealthHealthy && (!hasPublicURL || publicKind == kHealthHealthy);
}

// A reachable answer below 500 counts as healthy, so a 404 passes while a 502 is unhealthy with
// the code in its message. When unreachable, a connected edge selects a fixed message about the
// local network; otherwise the probe's own message is passed on.
Health PublicVerdict(const ProbeResult& result, bool edgeConnected) {
    if (result.Reachable && result.StatusCode < 500) return verdict(kHealthHealthy);
    if (result.Reachable) {
        return verdict(kHealthUnhealthy, fmt::format("公网返回 HTTP {}", result.StatusCode));
    }
    if (edgeConnected) return verdict(kHealthUnhealthy, "边缘已连接，但当前网络无法访问公网域名");
    return verdict(kHealthUnhealthy, result.Message);
}

tunnelSession::tunnelSession(Profile profile, std::string cloudflaredPath, ChangeCallback onChange,
                             Timings timings)
    : profile(std::move(profile)),
      cloudflaredPath(std::move(cloudflaredPath)),
      onChange(std::move(onChange)),
      timings(std::move(timings)) {}

std::shared_ptr<tunnelSession> newTunnelSession(Profile profile, std::string cloudflaredPath,
                                                tunnelSession::ChangeCallback onChange,
                                                Timings timings) {
    return std::make_shared<tunnelSession>(std::move(profile), std::move(cloudflaredPath),
                                           std::move(onChange), std::move(timings));
}

SessionSnapshot tunnelSession::snapshot() const {
    SessionSnapshot s;
    // Every field is copied under one lock, so the derived labels and overall verdict agree with
    // the status and health copied beside them.
    std::lock_guard lock(mu);
    s.ID = profile.ID;
    s.Profile = profile;
    s.Status = status;
    s.StatusLabel = std::string(StatusLabel(status));
    s.StatusMessage = statusMessage;
    s.IsRunning = IsRunningStatus(status);
    s.LocalHealth = labelled(localHealth);
    s.PublicHealth = labelled(publicHealth);

    s.OverallLabel = std::string(OverallLabel(status, localHealth.Kind, publicHealth.Kind));
    s.OverallHealthy = OverallHealthy(localHealth.Kind, publicHealth.Kind, publicURL.has_value());

    s.PublicURL = publicURL;
    s.ActiveOrigin = activeOrigin;
    s.ConnectedAt = connectedAt;
    s.LastCheckedAt = lastCheckedAt;
    s.Activity = activity;
    return s;
}

void tunnelSession::updateProfile(const Profile& replacement) {
    {
        std::lock_guard lock(mu);
        // A replacement sent while running is dropped so the running tunnel keeps the profile it
        // started with; notify still runs either way.
        if (!IsRunningStatus(status)) profile = replacement;
    }
    notify();
}

void tunnelSession::appendActivity(std::string_view level, std::string message,
                                   bool skipIfRepeated) {
    {
        std::lock_guard lock(mu);
        // A repeated message returns before notify, since nothing changed.
        if (skipIfRepeated && !activity.empty() && activity.back().Message == message) return;
        activity.push_back(Activity{NewID(), ISOTimeNow(), std::string(level), std::move(message)});
        // Keeps only the newest kActivityLimit entries: with one entry over the limit, exactly the
        // oldest is erased.
        if (activity.size() > kActivityLimit) {
            activity.erase(activity.begin(),
                           activity.begin() + static_cast<std::ptrdiff_t>(activity.size() - kActivityLimit));
        }
    }
    notify();
}

void tunnelSession::clearActivity() {
    {
        std::lock_guard lock(mu);
        activity.clear();
    }
    notify();
}

void tunnelSession::fail(const std::string& message) {
    {
        std::lock_guard lock(mu);
        // Local health is marked unhealthy only for failures during preparing; later failures
        // leave the last local check in place, while public health is always set unhealthy.
        if (status == kStatusPreparing) localHealth = verdict(kHealthUnhealthy, message);
        status = kStatusFailed;
        statusMessage = message;
        publicURL.reset();
        publicHealth = verdict(kHealthUnhealthy, message);
        connectedAt.reset();
    }
    // Logged through appendActivity, which also notifies once the lock is released.
    appendActivity(kLevelError, message);
}

// stopWithMode increments startToken, so work that captured an older token is recognised as stale
// here.
bool tunnelSession::isCurrentToken(std::uint64_t token) const {
    std::lock_guard lock(mu);
    return token == startToken;
}

void tunnelSession::failIfCurrent(std::uint64_t token, const std::string& message) {
    // Lets a task begun for an earlier start finish without marking the current run failed.
    if (isCurrentToken(token)) fail(message);
}

// The callback is copied under the lock and called outside it, so it may call snapshot or other
// locking methods; after dispose clears onChange nothing is called.
void tunnelSession::notify() {
    ChangeCallback callback;
    {
        std::lock_guard lock(mu);
        callback = onChange;
    }
    if (callback) callback();
}

// Must run with mu held. Local health, the active origin, the last check time and the activity log
// are left as they were.
void tunnelSession::resetToIdleLocked() {
    status = kStatusIdle;
    statusMessage.clear();
    publicURL.reset();
    publicHealth = verdict(kHealthInactive);
    connectedAt.reset();
    edgeConnected = false;
}

void tunnelSession::dispose() {
    std::shared_ptr<childRun> run;
    {
        std::lock_guard lock(mu);
        // Clearing onChange first stops notifications during and after disposal; commandRun is
        // taken now because handleExit resets it.
        onChange = nullptr;
        run = commandRun;
    }
    stopWithMode(true);
    // The kill has been sent; wait until the exit waiter has seen the child
    // end and removed its runtime folder, so nothing outlives the disposal.
    if (run) {
        std::unique_lock lock(run->mu);
        // Waits at most disposeExitTimeout; if the exit has not been handled by then, disposal
        // returns anyway.
        run->cv.wait_for(lock, timings.disposeExitTimeout, [&] { return run->exitHandled; });
    }
}

void tunnelSession::stopWithMode(bool synchronousKill) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mu);
        // Bumping the token invalidates any start work still in flight, and the startup timer is
        // cancelled so it cannot fire afterwards.
        ++startToken;
        startupTimer.Cancel();
        startupTimer = {};
        // With a child, status only moves to stopping; the reset to idle happens in handleExit
        // once the child is seen to end. Without one, the session resets and notifies at once.
        if (command) {
            stopRequested = true;
            status = kStatusStopping;
            child = command;
        } else {
            resetToIdleLocked();
        }
    }
    if (!child) {
        notify();
        return;
    }
    appendActivity(kLevelInfo, "正在关闭公网隧道…");
    // dispose kills on its own thread so its wait can follow; otherwise the kill runs in the
    // background and the caller does not block.
    if (synchronousKill) {
        (void)killProcessTree(child);
    } else {
        RunBackground([child] { (void)killProcessTree(child); });
    }
}

void tunnelSession::handleExit(const std::shared_ptr<ChildProcess>& child, int exitStatus,
                               std::optional<std::string> unloggedLine) {
    std::string directory;
    std::string lastStatus;
    bool wasStopRequested = false;
    {
        std::lock_guard lock(mu);
        // Exits of any child other than the current command, such as one replaced by a restart,
        // are ignored.
        if (!child || command != child) return;
        startupTimer.Cancel();
        startupTimer = {};
        command.reset();
        commandRun.reset();
        directory = std::move(runtimeDirectory);
        runtimeDirectory.clear();
        lastStatus = status;
        wasStopRequested = stopRequested;
        stopRequested = false;
    }
    // The runtime folder is removed outside the lock; errors are swallowed.
    if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // A requested stop takes precedence over the exit code; an already failed session was logged
    // by fail, so it only notifies.
    if (wasStopRequested) {
        appendActivity(kLevelInfo, "隧道已停止，原公网链接已经失效");
        {
            std::lock_guard lock(mu);
            resetToIdleLocked();
        }
        notify();
    } else if (lastStatus == kStatusFailed) {
        notify();
    } else if (exitStatus != 0) {
        // The client's fatal errors (no network, rate limit) are printed
        // without a level marker; without this entry the user would see only
        // the exit code.
        if (unloggedLine && !unloggedLine->empty()) {
            appendActivity(kLevelError, std::move(*unloggedLine));
        }
        // A negative status is shown with the unknown text; others are printed as an unsigned
        // decimal.
        std::string code = exitStatus < 0 ? std::string("未知")
                                          : std::to_string(static_cast<std::uint32_t>(exitStatus));
        fail("cloudflared 异常退出（代码 " + code + "）");
    } else {
        appendActivity(kLevelInfo, "隧道进程已结束");
        {
            std::lock_guard lock(mu);
            resetToIdleLocked();
        }
        notify();
    }
}

void tunnelSession::refreshHealth() {
    Profile copy;
    {
        std::lock_guard lock(mu);
        // Only one check runs at a time; a call made during a check returns immediately, and
        // doneGuard clears the flag on every return path.
        if (healthCheckInProgress) return;
        healthCheckInProgress = true;
        copy = profile;
    }
    struct doneGuard {
        tunnelSession* session;
        ~doneGuard() {
            std::lock_guard lock(session->mu);
            session->healthCheckInProgress = false;
        }
    } done{this};

    // A default stop_token can never be stopped, so the lookup ends only by result or timeout.
    auto resolved = ResolveReachableOrigin(std::stop_token{}, copy, timings.originProbeTimeout);
    if (!resolved || !*resolved) {
        // A success holding no origin means nothing answered; an error carries its own message.
        std::string message = resolved ? std::string("本地服务不可访问") : resolved.error().message;
        {
            std::lock_guard lock(mu);
            localHealth = verdict(kHealthUnhealthy, message);
            if (status == kStatusOnline) publicHealth = verdict(kHealthUnhealthy, "本地服务不可访问");
            lastCheckedAt = ISOTimeNow();
        }
        notify();
        return;
    }

    const ResolvedOrigin& origin = **resolved;
    std::string rememberedStatus;
    std::optional<std::string> rememberedURL;
    bool rememberedEdge = false;
    {
        std::lock_guard lock(mu);
        localHealth = verdict(kHealthHealthy);
        // The active origin changes only while idle or failed, so a running tunnel's origin is
        // never swapped underneath it.
        if (status == kStatusIdle || status == kStatusFailed) activeOrigin = origin.Origin;
        rememberedStatus = status;
        rememberedURL = publicURL;
        rememberedEdge = edgeConnected;
        if (status != kStatusOnline) publicHealth = verdict(kHealthInactive);
        lastCheckedAt = ISOTimeNow();
    }
    notify();
    // The public probe needs an online session with a URL; status, URL and edge state were
    // remembered so the lock is not held across the network call.
    if (rememberedStatus != kStatusOnline || !rememberedURL) return;

    ProbeResult result = Probe(std::stop_token{}, *rememberedURL, false, timings.publicProbeTimeout);
    {
        std::lock_guard lock(mu);
        // The result is applied only if the session is still online with the same URL, so a probe
        // begun before a stop or restart cannot overwrite newer state.
        if (status == kStatusOnline && publicURL == rememberedURL) {
            publicHealth = PublicVerdict(result, rememberedEdge);
            lastCheckedAt = ISOTimeNow();
        }
    }
    notify();
}

}  // namespace kelvam
