// From a start request to a running tunnel client: the local check, the
// runtime folder, the command line and environment, the child and its
// readers, the start-up timeout; plus the version query and the tree kill.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/session.hpp"
#include "app/tasks.hpp"
#include "core/text.hpp"

namespace kelvam {
namespace {

// Version returned whenever the query cannot give a usable answer: the child did not start, did
// not finish within the timeout, exited with a non-zero status, its output was not collected
// within one more second, or that output held no word.
constexpr std::string_view kFallbackVersion = "2026.7.3";
// Stripped from the front of the output when present; otherwise the word is taken from the start
// of the trimmed text. For example "cloudflared version 1.2.3 (built x)" yields "1.2.3".
constexpr std::string_view kVersionPrefix = "cloudflared version ";

// Turns an errno value into the message text that every Fail in this file carries.
std::string systemError(int error) {
    return std::strerror(error);
}

// ASCII-only case folding, so "Home" or "tmp" in the inherited environment match the names being
// replaced; names of different length never match, and bytes outside A–Z are compared as they are.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Makes `fenlor-kelvam-<random decimal>` with owner-only access inside
// `parent`. mkdir fails on an existing name, so a name is never reused.
Result<std::filesystem::path> makeRuntimeDirectory(const std::filesystem::path& parent) {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> number;
    // Only EEXIST leads to another random name; any other mkdir error ends the search at once with
    // that error's message.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path dir = parent / ("fenlor-kelvam-" + std::to_string(number(device)));
        if (::mkdir(dir.c_str(), 0700) == 0) {
            ::chmod(dir.c_str(), 0700);  // whatever the umask said
            return dir;
        }
        // errno is read right after mkdir, before any other call can change it.
        if (errno != EEXIST) return Fail(systemError(errno));
    }
    // After 100 collisions in a row the failure carries EEXIST's message.
    return Fail(systemError(EEXIST));
}

Result<> writeEmptyConfig(const std::filesystem::path& file) {
    // O_EXCL makes the call fail when the name already exists, so an existing file is never opened
    // or overwritten.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(systemError(errno));
    ::fchmod(fd, 0600);
    constexpr std::string_view content = "{}\n";
    std::size_t written = 0;
    // Short writes are resumed and EINTR retried, so "{}\n" is written in full or the error is
    // returned with the descriptor closed.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int error = errno;
            ::close(fd);
            return Fail(systemError(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // A failing close is reported as a failure of the whole write.
    if (::close(fd) != 0) return Fail(systemError(errno));
    return {};
}

// Best-effort cleanup: errors are discarded, so removing the folder on a failure path never
// replaces the failure message the caller reports.
void removeDirectory(const std::filesystem::path& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Copies the current environment, drops every entry whose name matches one of the five replaced
// variables ignoring case, and appends the replacements at the end. HOME and USERPROFILE point at
// the runtime folder, TEMP and TMP at the parent it was made in.
std::vector<std::string> childEnvironment(const std::string& runtimeDirectory,
                                          const std::string& temporaryDirectory) {
    const std::pair<std::string_view, std::string> replaced[] = {
        {"HOME", runtimeDirectory},
        {"USERPROFILE", runtimeDirectory},
        {"TEMP", temporaryDirectory},
        {"TMP", temporaryDirectory},
        {"NO_AUTOUPDATE", "true"},
    };
    std::vector<std::string> environment;
    for (std::string& entry : CurrentEnvironment()) {
        // An entry without '=' has find return npos, so the whole entry is taken as its name.
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool drop = false;
        for (const auto& [variable, value] : replaced) {
            if (sameNameIgnoringCase(name, variable)) drop = true;
        }
        if (!drop) environment.push_back(std::move(entry));
    }
    // Appended after all kept entries, so each replaced name appears exactly once in the result.
    for (const auto& [variable, value] : replaced) {
        environment.push_back(std::string(variable) + "=" + value);
    }
    return environment;
}

}  // namespace

// Runs the client with --version and the unchanged environment, and returns the first word of its
// standard output. An empty path returns a fixed text without running anything.
std::string installedCloudflaredVersion(const std::string& path, std::chrono::milliseconds timeout) {
    if (path.empty()) return "未找到";
    auto started = ChildProcess::Start(ProcessSpec{path, {"--version"}, "", CurrentEnvironment()});
    if (!started) return std::string(kFallbackVersion);
    std::shared_ptr<ChildProcess> child = *started;

    // The output is collected on a task of its own so that a program that
    // never ends (or never closes its output) cannot hold up start-up.
    struct collected {
        std::mutex mu;
        std::condition_variable cv;
        std::string text;
        bool done = false;
    };
    // Shared with the reader task, so the task can still store its result after this function has
    // given up waiting and returned.
    auto output = std::make_shared<collected>();
    auto pipe = std::make_shared<Pipe>(child->TakeStdout());
    RunBackground([output, pipe] {
        std::string text;
        char buffer[4096];
        // Reading ends at 64 KiB of text, at the end of the output, or on a read error.
        while (text.size() < (64u << 10)) {
            auto n = pipe->Read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        pipe->Close();
        std::lock_guard lock(output->mu);
        output->text = std::move(text);
        output->done = true;
        output->cv.notify_all();
    });

    // On a timeout the whole process tree is killed and reaped, so the reader normally sees the
    // end of the output soon after.
    std::optional<int> status = child->WaitFor(timeout);
    if (!status) {
        (void)child->KillTree();
        child->Wait();
    }
    std::string text;
    {
        std::unique_lock lock(output->mu);
        // Waits at most one more second for the reader; if it has not finished, the fallback is
        // returned and the task finishes on its own later.
        if (!output->cv.wait_for(lock, std::chrono::seconds(1), [&] { return output->done; })) {
            return std::string(kFallbackVersion);
        }
        text = std::move(output->text);
    }
    // A timed-out or failed run gives the fallback even when it printed a version.
    if (!status || *status != 0) return std::string(kFallbackVersion);

    std::string_view rest = text;
    if (rest.starts_with(kVersionPrefix)) rest.remove_prefix(kVersionPrefix.size());
    rest = TrimSpace(rest);
    std::size_t end = 0;
    // The word ends at the first space, tab, line feed, carriage return, vertical tab or form
    // feed.
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' &&
           rest[end] != '\r' && rest[end] != '\v' && rest[end] != '\f') {
        ++end;
    }
    // Empty or all-whitespace output leaves nothing to return.
    if (end == 0) return std::string(kFallbackVersion);
    return std::string(rest.substr(0, end));
}

Result<> killProcessTree(const std::shared_ptr<ChildProcess>& child) {
    // Without a child or a positive pid there is nothing to kill, which counts as success.
    if (!child || child->Pid() <= 0) return {};
    return child->KillTree();
}

// Returns at once when the session is already running. Otherwise, under the lock, it takes a new
// start token, sets the status to preparing and resets the public address, health and connection
// fields, then runs the checks and the launch on a background task.
void tunnelSession::start() {
    std::uint64_t token = 0;
    Profile copy;
    {
        std::lock_guard lock(mu);
        if (IsRunningStatus(status)) return;
        // Every later step compares its token with startToken; once anything bumps it, this
        // start's checks fail and the older task stops without touching the session.
        token = ++startToken;
        status = kStatusPreparing;
        statusMessage.clear();
        publicURL.reset();
        publicHealth = Health{std::string(kHealthChecking), "", ""};
        connectedAt.reset();
        edgeConnected = false;
        // Copied under the lock, so the task works on one fixed profile even if the profile
        // changes meanwhile.
        copy = profile;
    }
    appendActivity(kLevelInfo, "正在检查本地服务…");
    // shared_from_this keeps the session alive until the task ends.
    RunBackground([self = shared_from_this(), token, copy = std::move(copy)]() mutable {
        self->runStartTask(token, std::move(copy));
    });
}

// Validates the profile, probes for a reachable local origin, then launches. Each failure goes
// through failIfCurrent, so only the start that is still current reports it.
void tunnelSession::runStartTask(std::uint64_t token, Profile copy) {
    auto validated = ValidateProfile(copy);
    if (!validated) {
        failIfCurrent(token, validated.error().message);
        return;
    }
    const Profile& checked = validated->profile;
    // A default stop_token is never signalled, so the probe runs until it answers or
    // originProbeTimeout passes.
    auto resolved = ResolveReachableOrigin(std::stop_token{}, checked, timings.originProbeTimeout);
    if (!resolved) {
        failIfCurrent(token, resolved.error().message);
        return;
    }
    // The outer result failing means the probe itself failed; an empty inner value means it ran
    // but found no reachable origin.
    if (!*resolved) {
        failIfCurrent(token, fmt::format("无法访问本地服务 {}:{}，请确认服务已启动且协议、端口正确",
                                         checked.Host, checked.PortText));
        return;
    }
    const ResolvedOrigin& origin = **resolved;
    // Checked before the auto-detection message so a superseded start logs nothing more, and again
    // under the lock below because the token can change between the two.
    if (!isCurrentToken(token)) return;
    if (checked.Scheme == "自动") {
        appendActivity(kLevelInfo, "已自动识别本地协议为 " + origin.Scheme);
    }
    {
        std::lock_guard lock(mu);
        if (token != startToken) return;
        localHealth = Health{std::string(kHealthHealthy), "", ""};
        activeOrigin = origin.Origin;
    }
    appendActivity(kLevelSuccess, "本地服务可访问：" + origin.Origin);
    // The missing-client check comes after the origin check, so the log first shows that the local
    // service is reachable.
    if (cloudflaredPath.empty()) {
        failIfCurrent(token, "应用中未找到 cloudflared.exe，请重新下载安装包");
        return;
    }
    launch(token, origin, checked);
}

// Makes the runtime folder under runtimeParent, or the system temp folder when that is empty,
// writes the empty config into it and builds the command line and environment. Every failure
// before the child is stored removes the folder again.
void tunnelSession::launch(std::uint64_t token, const ResolvedOrigin& origin,
                           const Profile& checked) {
    std::filesystem::path parent = timings.runtimeParent;
    if (parent.empty()) {
        std::error_code error;
        parent = std::filesystem::temp_directory_path(error);
        if (error) {
            failIfCurrent(token, "无法创建临时运行目录：" + error.message());
            return;
        }
    }
    auto made = makeRuntimeDirectory(parent);
    if (!made) {
        failIfCurrent(token, "无法创建临时运行目录：" + made.error().message);
        return;
    }
    const std::filesystem::path dir = *made;
    const std::filesystem::path config = dir / "empty.yml";
    if (auto written = writeEmptyConfig(config); !written) {
        removeDirectory(dir);
        failIfCurrent(token, "无法创建隧道配置：" + written.error().message);
        return;
    }
    auto hostHeader = HostHeader(checked);
    if (!hostHeader) {
        removeDirectory(dir);
        failIfCurrent(token, hostHeader.error().message);
        return;
    }

    ProcessSpec request;
    request.executable = cloudflaredPath;
    // Port 0 on the loopback address lets the system choose a free metrics port, so several
    // clients can run at once.
    request.arguments = {"tunnel",     "--config", config.string(), "--no-autoupdate",
                      "--metrics",  "127.0.0.1:0", "--loglevel", "info",
                      "--url",      origin.Origin, "--http-host-header", *hostHeader};
    // The flag is added only for an HTTPS origin; for HTTP, SkipTLSVerification has no effect.
    if (origin.Scheme == "HTTPS" && checked.SkipTLSVerification) {
        request.arguments.push_back("--no-tls-verify");
    }
    request.workingDirectory = dir.string();
    request.environment = childEnvironment(dir.string(), parent.string());

    // The two output pipes are made together with the child (ChildProcess
    // opens them before it forks), so their failures surface at the start.
    {
        // Last token check before the session is shown as connecting; a superseded start removes
        // its folder and starts nothing.
        std::unique_lock lock(mu);
        if (token != startToken) {
            lock.unlock();
            removeDirectory(dir);
            return;
        }
        stopRequested = false;
        edgeConnected = false;
        publicURL.reset();
        publicHealth = Health{std::string(kHealthChecking), "", ""};
        connectedAt.reset();
        status = kStatusConnecting;
        activeOrigin = origin.Origin;
        runtimeDirectory = dir.string();
    }
    appendActivity(kLevelInfo, "正在启动 Cloudflare Quick Tunnel");

    auto started = ChildProcess::Start(request);
    if (!started) {
        removeDirectory(dir);
        {
            std::lock_guard lock(mu);
            // Cleared only when it still names this folder, since a newer start may already have
            // recorded its own.
            if (runtimeDirectory == dir.string()) runtimeDirectory.clear();
        }
        failIfCurrent(token, "启动隧道失败：" + started.error().message);
        return;
    }
    std::shared_ptr<ChildProcess> child = *started;
    auto run = std::make_shared<childRun>();
    std::weak_ptr<tunnelSession> weak = weak_from_this();
    {
        std::unique_lock lock(mu);
        if (token != startToken) {
            if (runtimeDirectory == dir.string()) runtimeDirectory.clear();
            lock.unlock();
            // A stop or a new start came while the child was being started:
            // nobody will ever read or wait for this child, so end it here
            // and leave nothing of it behind.
            (void)killProcessTree(child);
            child->Wait();
            removeDirectory(dir);
            return;
        }
        // The child and its run state are published together with the startup timer, all under the
        // same lock as the token check.
        command = child;
        commandRun = run;
        // The timer holds only a weak pointer, so a destroyed session is never called; the timeout
        // work itself runs on a background task rather than on the scheduler's thread.
        startupTimer = Scheduler::Shared().After(timings.startupTimeout, [weak, child, token] {
            if (auto self = weak.lock()) {
                RunBackground([self, child, token] { self->startupTimeout(child, token); });
            }
        });
    }
    // Publishes the connecting status before the readers can report anything.
    notify();

    auto self = shared_from_this();
    // Each stream gets its own reader task; both share `run`, and each decrements readersLeft when
    // its stream ends.
    auto out = std::make_shared<Pipe>(child->TakeStdout());
    auto err = std::make_shared<Pipe>(child->TakeStderr());
    RunBackground([self, out, run] { self->consumeOutput(*out, run); });
    RunBackground([self, err, run] { self->consumeOutput(*err, run); });
    // Reaps the child, waits up to `drain` for both readers, then passes the last output line to
    // handleExit only when no log entry was made from it.
    RunBackground([self, child, run, drain = timings.outputDrainTimeout] {
        int exitStatus = child->Wait();
        std::optional<std::string> unlogged;
        {
            // Let the readers take in the child's last words before judging
            // the exit; a grandchild holding the pipes open cannot hold this up
            // for longer than `drain`.
            std::unique_lock lock(run->mu);
            run->cv.wait_for(lock, drain, [&] { return run->readersLeft == 0; });
            if (!run->lastLineLogged) unlogged = run->lastLine;
        }
        self->handleExit(child, exitStatus, std::move(unlogged));
        {
            std::lock_guard lock(run->mu);
            // Set after handleExit returns, then announced on run->cv for anything waiting on this
            // run.
            run->exitHandled = true;
        }
        run->cv.notify_all();
    });
}

// Acts only while this child is still the session's command and the session is not online, so a
// timer left over from an earlier child does nothing.
void tunnelSession::startupTimeout(const std::shared_ptr<ChildProcess>& child, std::uint64_t token) {
    bool applies = false;
    {
        std::lock_guard lock(mu);
        applies = command == child && status != kStatusOnline;
    }
    if (!applies) return;
    failIfCurrent(token, "连接 Cloudflare 超时，请检查网络后重试");
    (void)killProcessTree(child);
}

}  // namespace kelvam
