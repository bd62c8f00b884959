#include "app/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

extern char** environ;

namespace kelvam {
namespace {

// The system's text for an errno value, safe to call from any thread.
std::string systemText(int err) {
    char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r returns a pointer that may or may not be `buffer`; the
    // XSI variant fills `buffer` and returns an int. Both are handled here.
    auto result = strerror_r(err, buffer, sizeof buffer);
    if constexpr (std::is_same_v<decltype(result), char*>) {
        return result ? std::string(result) : std::string(buffer);
    } else {
        return std::string(buffer);
    }
}

// Owns one descriptor for the duration of Start.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int release() { return std::exchange(fd, -1); }
};

// Moves a descriptor above the standard three, so that installing the
// child's standard streams with dup2 never overwrites one of its sources
// (possible when this program runs with a standard stream closed).
bool liftAboveStandard(Fd& f) {
    if (f.fd > 2) return true;
    int lifted = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return false;
    f.reset(lifted);
    return true;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return liftAboveStandard(readEnd) && liftAboveStandard(writeEnd);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// What the child needs, prepared before fork: after fork only
// async-signal-safe calls are made, so nothing may allocate.
struct SpawnRequest {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;  // null: inherit
    int devNull = -1;
    int outWrite = -1;
    int errWrite = -1;
    int reportWrite = -1;
    pid_t parentPid = -1;

    pid_t pid = -1;
    int forkError = 0;
    int pidfd = -1;
    bool done = false;
};

enum ReportStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

[[noreturn]] void failInChild(int reportFd, int stage) {
    int message[2] = {stage, errno};
    ssize_t ignored = ::write(reportFd, message, sizeof message);
    (void)ignored;
    ::_exit(127);
}

void closeInheritedFrom(int first, int keep) {
    // Everything but the standard streams and the report pipe goes, so the
    // child never holds another child's pipe or this program's files.
#ifdef SYS_close_range
    bool ok = true;
    if (keep > first) ok = ::syscall(SYS_close_range, first, keep - 1, 0) == 0;
    if (ok && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
    struct rlimit limit {};
    long max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(max)) {
        max = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < max; ++fd) {
        if (fd != keep) ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void runChild(const SpawnRequest& r) {
    // Signal handlers of this program must not run in the child, and the
    // program it becomes starts with every disposition at its default.
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dflt, nullptr);
    }
    // Its own process group, so that killing the group reaches every
    // process it starts.
    if (::setpgid(0, 0) != 0) failInChild(r.reportWrite, kStageSetup);
    // Should this program die, the kernel kills the child. The program may
    // have died before the request was made; then nobody would ever send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(r.reportWrite, kStageSetup);
    if (::getppid() != r.parentPid) ::_exit(127);

    if (::dup2(r.devNull, STDIN_FILENO) < 0 || ::dup2(r.outWrite, STDOUT_FILENO) < 0 ||
        ::dup2(r.errWrite, STDERR_FILENO) < 0) {
        failInChild(r.reportWrite, kStageSetup);
    }
    if (r.workingDirectory && ::chdir(r.workingDirectory) != 0) {
        failInChild(r.reportWrite, kStageChdir);
    }
    closeInheritedFrom(3, r.reportWrite);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(r.path, r.argv, r.envp);
    failInChild(r.reportWrite, kStageExec);
}

// The kernel sends the parent-death signal when the *thread* that forked the
// child ends, not the process. Children are therefore forked by one thread
// that lives as long as the program, never by the short-lived task that
// asks for them.
class Spawner {
public:
    static Spawner& Get() {
        static auto* spawner = new Spawner;  // never destroyed, like its thread
        return *spawner;
    }

    void Run(SpawnRequest& request) {
        std::unique_lock lock(mu);
        queue.push_back(&request);
        wake.notify_all();
        wake.wait(lock, [&] { return request.done; });
    }

private:
    Spawner() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        std::unique_lock lock(mu);
        while (true) {
            wake.wait(lock, [&] { return !queue.empty(); });
            SpawnRequest* request = queue.front();
            queue.pop_front();
            lock.unlock();
            spawn(*request);
            lock.lock();
            request->done = true;
            wake.notify_all();
        }
    }

    static void spawn(SpawnRequest& r) {
        // Signals stay blocked across fork so that no handler of this program
        // runs in the child before it has reset them.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid_t pid = ::fork();
        if (pid == 0) runChild(r);
        int forkError = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) {
            r.forkError = forkError;
            return;
        }
        // Also from this side, so that the group exists before Start returns
        // even if the child has not run yet (it may have exec'd already, then
        // this fails harmlessly).
        ::setpgid(pid, pid);
        r.pid = pid;
        r.pidfd = pidfdOpen(pid);
    }

    std::mutex mu;
    std::condition_variable wake;
    std::deque<SpawnRequest*> queue;
};

int decodeStatus(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return info.si_status;
        case CLD_KILLED:
        case CLD_DUMPED:
            return 128 + info.si_status;
        default:
            return 128 + info.si_status;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe

Pipe::Pipe(Pipe&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Pipe::~Pipe() { Close(); }

Result<std::size_t> Pipe::Read(char* buffer, std::size_t size) {
    if (fd < 0) return Fail(systemText(EBADF));
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return Fail(systemText(errno));
    }
}

void Pipe::Close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::State {
    // Guards reaping against signalling: while `reaped` is false under this
    // lock, the pid (and the group id it leads) still belongs to our child,
    // because an unreaped child's pid cannot be reused.
    std::mutex mu;
    bool reaped = false;
    int status = -1;
    int pidfd = -1;
    Pipe out;
    Pipe err;

    // Reaps the child if it has ended. Called with `mu` held.
    bool tryReapLocked(pid_t pid, bool block) {
        if (reaped) return true;
        siginfo_t info{};
        int options = WEXITED | (block ? 0 : WNOHANG);
        while (true) {
            info.si_pid = 0;
            int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
            if (r == 0) {
                if (info.si_pid == 0) return false;  // still running
                status = decodeStatus(info);
                reaped = true;
                return true;
            }
            if (errno == EINTR) continue;
            // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray
            // waitpid(-1)). The status is lost; report it as unknown failure.
            status = 255;
            reaped = true;
            return true;
        }
    }
};

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& command) {
    std::vector<char*> argv;
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.executable.c_str()));
    for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.environment.size() + 1);
    for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devNull.fd < 0 || !liftAboveStandard(devNull)) return Fail(systemText(errno));
    Fd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
        !makePipe(reportRead, reportWrite)) {
        return Fail(systemText(errno));
    }

    SpawnRequest request;
    request.path = command.executable.c_str();
    request.argv = argv.data();
    request.envp = envp.data();
    request.workingDirectory = command.workingDirectory.empty() ? nullptr : command.workingDirectory.c_str();
    request.devNull = devNull.fd;
    request.outWrite = outWrite.fd;
    request.errWrite = errWrite.fd;
    request.reportWrite = reportWrite.fd;
    request.parentPid = ::getpid();
    Spawner::Get().Run(request);
    if (request.pid < 0) return Fail(systemText(request.forkError));

    devNull.reset();
    outWrite.reset();
    errWrite.reset();
    reportWrite.reset();

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid = request.pid;
    child->st = std::make_unique<State>();
    child->st->pidfd = request.pidfd;

    // The report pipe closes on a successful exec; before that, the child
    // writes the stage and errno of what went wrong.
    int message[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = ::read(reportRead.fd, reinterpret_cast<char*>(message) + got, sizeof message - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got > 0) {
        int err = got == sizeof message ? message[1] : EIO;
        {
            std::lock_guard lock(child->st->mu);
            child->st->tryReapLocked(child->pid, true);
        }
        return Fail(systemText(err));
    }
    child->st->out = Pipe(outRead.release());
    child->st->err = Pipe(errRead.release());
    return child;
}

ChildProcess::~ChildProcess() {
    if (!st) return;
    {
        // A handle dropped while its child still runs would leave an orphan
        // and, later, a zombie: end the tree and reap it.
        std::lock_guard lock(st->mu);
        if (!st->reaped && !st->tryReapLocked(pid, false)) {
            if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
            st->tryReapLocked(pid, true);
        }
    }
    if (st->pidfd >= 0) ::close(st->pidfd);
}

Pipe ChildProcess::TakeStdout() {
    std::lock_guard lock(st->mu);
    return std::move(st->out);
}

Pipe ChildProcess::TakeStderr() {
    std::lock_guard lock(st->mu);
    return std::move(st->err);
}

int ChildProcess::Wait() {
    while (true) {
        if (auto status = WaitFor(std::chrono::hours(24))) return *status;
    }
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    while (true) {
        {
            std::lock_guard lock(st->mu);
            if (st->tryReapLocked(pid, false)) return st->status;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (st->pidfd >= 0) {
            // The pidfd becomes readable when the child ends; reaping stays
            // under the lock above.
            struct pollfd p {st->pidfd, POLLIN, 0};
            int wait = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
            ::poll(&p, 1, wait);
        } else {
            // No pidfd (old kernel): look again shortly.
            auto step = std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5));
            std::this_thread::sleep_for(step);
        }
    }
}

Result<> ChildProcess::KillTree() {
    std::lock_guard lock(st->mu);
    if (st->reaped) return {};
    if (::kill(-pid, SIGKILL) == 0) return {};
    if (::kill(pid, SIGKILL) == 0) return {};
    return Fail(systemText(errno));
}

Result<> ChildProcess::Signal(int signal) {
    std::lock_guard lock(st->mu);
    if (st->reaped) return {};
    if (::kill(pid, signal) == 0) return {};
    return Fail(systemText(errno));
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e) result.emplace_back(*e);
    return result;
}

}  // namespace kelvam
