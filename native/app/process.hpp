#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvam {

// The read end of a child's output pipe. Owned by one reader at a time.
class Pipe {
public:
    Pipe() = default;
    explicit Pipe(int fd) : fd(fd) {}
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    // Bytes read (0 at the end of the stream), or the system's error text.
    Result<std::size_t> Read(char* buffer, std::size_t size);
    bool Valid() const { return fd >= 0; }
    void Close();

private:
    int fd = -1;
};

struct ProcessSpec {
    std::string executable;             // full path
    std::vector<std::string> arguments; // argv[1..], the executable is argv[0]
    std::string workingDirectory;       // empty: inherit
    std::vector<std::string> environment;  // full "NAME=value" list
};

// One child process. The child leads its own process group, so KillTree
// reaches its descendants too, and it asks the kernel to kill it should this
// program die first. Its standard input is /dev/null; standard output and
// standard error are two pipes.
//
// Thread contract: Wait and WaitFor may run on any threads while KillTree and
// Signal are called from others; neither ever signals a process that a wait
// has already reaped. Destroying the handle of a child that still runs kills
// its tree and reaps it, so no zombie or orphan is left behind.
//
// Children are started by one long-lived thread of this program, because the
// kernel sends the parent-death signal when the thread that forked ends.
class ChildProcess {
public:
    // Starts the child. A failed exec is reported here, with the system's
    // text, rather than as an exit.
    static Result<std::shared_ptr<ChildProcess>> Start(const ProcessSpec& command);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Pid() const { return pid; }
    Pipe TakeStdout();
    Pipe TakeStderr();

    // Blocks until the child ends; returns its exit status (128 + N for a
    // child ended by signal N). Later calls return the same status.
    int Wait();
    // Waits at most `timeout`; nullopt when the child still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);

    // SIGKILL to the child's process group; falls back to the child alone.
    // Returns the system's error text when neither could be signalled.
    Result<> KillTree();
    // Sends `signal` to the child alone (not its group); does nothing once
    // the child has been reaped.
    Result<> Signal(int signal);

private:
    ChildProcess() = default;
    struct State;
    std::unique_ptr<State> st;
    int pid = -1;
};

// The current environment as "NAME=value" texts.
std::vector<std::string> CurrentEnvironment();

}  // namespace kelvam
