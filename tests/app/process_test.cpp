/*
 * Tests ChildProcess on Linux by running /bin/sh scripts and the fake cloudflared program. The
 * cases cover start errors, exit statuses, pipes, the exact hand-over of arguments and
 * environment, isolation of descriptors, killing a whole process group and lifetime rules. Helpers
 * read a Pipe to its end, poll a condition, inspect /proc for a pid and make a temporary folder
 * that is removed on destruction. Many checks use the fake client's record file, where it writes
 * what it was started with; WaitForRecord blocks until that file appears. DiesWithThisProgram
 * reruns this same test binary so that OrphanHelper can start a client and exit abruptly.
 */
#include "app/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/cloudflared/fake_cloudflared.hpp"

namespace kelvam {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fc = fake_cloudflared;

// Reads until Read fails or returns 0 at the end of the stream; an error ends the text quietly and
// keeps everything read so far.
std::string readAll(Pipe& pipe) {
    std::string text;
    char buffer[4096];
    while (true) {
        auto n = pipe.Read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        text.append(buffer, *n);
    }
    return text;
}

// Runs a shell command with a minimal environment.
std::shared_ptr<ChildProcess> startShell(const std::string& script, std::string cwd = {}) {
    // The environment holds only PATH, so nothing from the test runner reaches the shell. A failed
    // start is recorded as a test failure and returns nullptr.
    ProcessSpec request{"/bin/sh", {"-c", script}, std::move(cwd), {"PATH=/usr/bin:/bin"}};
    auto child = ChildProcess::Start(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    return child ? *child : nullptr;
}

// True once no process with this pid exists any more (or only its zombie,
// which the system's reaper may not collect at once).
bool processGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // A missing stat file means there is no such process.
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain ')', so the last one is used. The state
    // letter follows it after one blank: in "123 (sh) Z ..." the 'Z' sits at close + 2.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    // Returns false only once the deadline has passed with the predicate still false, checking it
    // every 2 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvam-process-XXXXXX").string();
        // mkdtemp replaces the trailing X characters inside the buffer itself, which is why the
        // pattern is a mutable string, and creates the folder.
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(ChildProcess, ReportsAFailedStartWithTheSystemText) {
    TempDir dir;
    {
        std::ofstream(dir.path / "plain") << "not a program\n";
        // The literal is split in two so the hex escape ends after 7f; as one piece, the following
        // E would be read as another hex digit.
        std::ofstream(dir.path / "garbage") << "\x7f" "ELF garbage";
        // Only garbage is made executable. plain keeps its default mode and fails with EACCES,
        // while garbage passes the permission check and fails with ENOEXEC.
        fs::permissions(dir.path / "garbage", fs::perms::owner_all);
    }
    struct Case {
        std::string executable;
        std::string workingDirectory;
        int expectedErrno;
    };
    const Case cases[] = {
        {"/nonexistent/cloudflared", "", ENOENT},
        {(dir.path / "plain" / "cloudflared").string(), "", ENOTDIR},  // a path through a file
        {(dir.path / "plain").string(), "", EACCES},                    // no execute permission
        {(dir.path / "garbage").string(), "", ENOEXEC},
        {"", "", ENOENT},
        {"/bin/sh", (dir.path / "missing").string(), ENOENT},  // the working folder
        {"/bin/sh", (dir.path / "plain").string(), ENOTDIR},
    };
    for (const auto& c : cases) {
        ProcessSpec request{c.executable, {"-c", "exit 0"}, c.workingDirectory, {}};
        auto child = ChildProcess::Start(request);
        ASSERT_FALSE(child) << c.executable << " in " << c.workingDirectory;
        // The error text equals the system's strerror text for the errno, with nothing added, and
        // this also holds for a bad working folder.
        EXPECT_EQ(child.error().message, std::strerror(c.expectedErrno)) << c.executable;
    }
}

TEST(ChildProcess, ReturnsExitStatusesAnd128PlusTheSignal) {
    // A death by signal is reported as 128 plus the signal number, so SIGTERM, 15 on Linux, gives
    // 143.
    const std::pair<std::string, int> cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 42", 42},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -INT $$", 128 + SIGINT},
    };
    for (const auto& [script, status] : cases) {
        auto child = startShell(script);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->Wait(), status) << script;
        // Wait keeps working after the reap and returns the stored status, and so does WaitFor
        // with no time to wait.
        EXPECT_EQ(child->Wait(), status) << "a second wait returns the same status";
        EXPECT_EQ(child->WaitFor(0ms), status);
    }
}

TEST(ChildProcess, SeparatesOutputAndErrorAndGivesAnEmptyInput) {
    // `cat` ends at once on /dev/null; with an inherited terminal or pipe it
    // would block.
    auto child = startShell("cat; echo out-line; echo err-line >&2; printf 'no newline' >&2");
    ASSERT_TRUE(child);
    Pipe out = child->TakeStdout();
    Pipe err = child->TakeStderr();
    ASSERT_TRUE(out.Valid());
    ASSERT_TRUE(err.Valid());
    // Asking for a pipe a second time gives an invalid one.
    EXPECT_FALSE(child->TakeStdout().Valid()) << "a pipe is handed out once";
    std::string errText;
    // stderr is drained on a second thread so that neither pipe can fill up while the other one is
    // being read.
    std::thread errReader([&] { errText = readAll(err); });
    std::string outText = readAll(out);
    errReader.join();
    EXPECT_EQ(outText, "out-line\n");
    // The last piece has no newline and is still delivered as written.
    EXPECT_EQ(errText, "err-line\nno newline");
    EXPECT_EQ(child->Wait(), 0);
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndWorkingFolderExactly) {
    TempDir dir;
    auto record = (dir.path / "record.json").string();
    ProcessSpec request;
    request.executable = KELVAM_FAKE_CLOUDFLARED;
    // The arguments include a blank, an empty argument and non-ASCII text, and all must arrive
    // unchanged.
    request.arguments = {"tunnel", "--url", "http://127.0.0.1:3000", "with space", "", "ünïcode"};
    request.workingDirectory = dir.path.string();
    request.environment = {std::string(fc::kRecordVar) + "=" + record,
                        std::string(fc::kModeVar) + "=" + std::string(fc::kNeverConnect),
                        "HOME=" + dir.path.string(), "home=lower", "EMPTY=", "B=2"};
    auto child = ChildProcess::Start(request);
    ASSERT_TRUE(child) << child.error().message;
    auto got = fc::WaitForRecord(record);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->executable, request.executable);
    EXPECT_EQ(got->arguments, request.arguments);
    EXPECT_EQ(got->environment, request.environment);
    // canonical() is used because the temp path may pass through a symlink, while the child
    // reports the resolved folder.
    EXPECT_EQ(fs::path(got->workingDirectory), fs::canonical(dir.path));
    EXPECT_EQ(got->pid, (*child)->Pid());
    EXPECT_EQ(got->processGroup, (*child)->Pid()) << "the child leads its own process group";
    ASSERT_TRUE((*child)->KillTree());
    // KillTree sends SIGKILL, so the status is 128 + SIGKILL.
    EXPECT_EQ((*child)->Wait(), 128 + SIGKILL);
}

TEST(ChildProcess, LeaksNoDescriptorIntoTheChild) {
    // Descriptors this program holds without close-on-exec, as a library
    // might leave them.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // A descriptor far above the low numbers, also opened without close-on-exec.
    int high = ::dup2(file, 1000);
    ASSERT_EQ(high, 1000);
    auto other = startShell("exec cat");  // another child's pipes exist meanwhile
    ASSERT_TRUE(other);

    // `ls` lists the shell's descriptors; `true` keeps the shell from
    // replacing itself with `ls`.
    auto child = startShell("ls /proc/$$/fd; true");
    ASSERT_TRUE(child);
    Pipe out = child->TakeStdout();
    std::string listing = readAll(out);
    EXPECT_EQ(child->Wait(), 0);
    std::set<std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    // Only the three standard descriptors may remain in the shell.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listing;

    ::close(leaky[0]);
    ::close(leaky[1]);
    ::close(file);
    ::close(high);
    // KillTree succeeds whether or not that child has already ended, and Wait then reaps it.
    ASSERT_TRUE(other->KillTree());
    other->Wait();
}

TEST(ChildProcess, WaitForTimesOutWhileTheChildRuns) {
    auto child = startShell("exec sleep 30");
    ASSERT_TRUE(child);
    // While the child still runs, WaitFor returns nullopt once its time is up.
    EXPECT_EQ(child->WaitFor(30ms), std::nullopt);
    ASSERT_TRUE(child->KillTree());
    EXPECT_EQ(child->WaitFor(10s), 128 + SIGKILL);
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    EXPECT_TRUE(child->KillTree()) << "after the reap there is nothing left to signal";
}

TEST(ChildProcess, KillTreeEndsTheGrandchildrenToo) {
    TempDir dir;
    auto record = (dir.path / "record.json").string();
    ProcessSpec request{KELVAM_FAKE_CLOUDFLARED,
                     {"tunnel"},
                     dir.path.string(),
                     {std::string(fc::kRecordVar) + "=" + record, std::string(fc::kGrandchildVar) + "=1"}};
    auto child = ChildProcess::Start(request);
    ASSERT_TRUE(child) << child.error().message;
    auto got = fc::WaitForRecord(record);
    ASSERT_TRUE(got);
    ASSERT_GT(got->grandchildPid, 0);
    EXPECT_FALSE(processGone(got->grandchildPid));
    ASSERT_TRUE((*child)->KillTree());
    EXPECT_EQ((*child)->Wait(), 128 + SIGKILL);
    // The grandchild is in the child's process group, so the group kill reaches it. It is checked
    // by polling, because it is not this program's child to reap.
    EXPECT_TRUE(waitUntil([&] { return processGone(got->grandchildPid); }));
}

TEST(ChildProcess, SignalReachesTheClientWhichEndsGracefully) {
    TempDir dir;
    auto record = (dir.path / "record.json").string();
    ProcessSpec request{KELVAM_FAKE_CLOUDFLARED, {"tunnel"}, dir.path.string(), {std::string(fc::kRecordVar) + "=" + record}};
    auto child = ChildProcess::Start(request);
    ASSERT_TRUE(child) << child.error().message;
    Pipe err = (*child)->TakeStderr();
    // Signal once the client is online, then read the rest.
    std::string text;
    char buffer[4096];
    // Reads stderr piece by piece until the line for connection index 3 appears; a read that fails
    // or reaches the end first fails the test and shows the text so far.
    while (text.find("Registered tunnel connection connIndex=3") == std::string::npos) {
        auto n = err.Read(buffer, sizeof buffer);
        ASSERT_TRUE(n && *n > 0) << text;
        text.append(buffer, *n);
    }
    ASSERT_TRUE((*child)->Signal(SIGTERM));
    text += readAll(err);
    // The fake client answers SIGTERM by printing its closing line and exiting with 0.
    EXPECT_EQ((*child)->Wait(), 0);
    EXPECT_NE(text.find(fc::PublicURL()), std::string::npos);
    EXPECT_NE(text.find(" ERR no more connections active and exiting\n"), std::string::npos) << text;
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
    // The parent-death signal follows the thread that forked; a child started
    // from a short-lived task must not die with that task.
    std::shared_ptr<ChildProcess> child;
    std::thread([&] { child = startShell("exec sleep 30"); }).join();
    ASSERT_TRUE(child);
    // After 200 ms the child is still running, although the thread that started it has ended.
    EXPECT_EQ(child->WaitFor(200ms), std::nullopt);
    ASSERT_TRUE(child->KillTree());
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
}

// Helper run in a separate copy of this test program by the test below: it
// starts a stand-in client and then dies at once, without ending it.
constexpr const char* kOrphanRecordVar = "KELVAM_TEST_ORPHAN_RECORD";

TEST(ChildProcess, OrphanHelper) {
    const char* record = std::getenv(kOrphanRecordVar);
    // Without the variable this test is skipped, so a normal run of the suite does nothing here.
    if (!record) GTEST_SKIP() << "only run by ChildProcess.DiesWithThisProgram";
    ProcessSpec request{KELVAM_FAKE_CLOUDFLARED,
                     {"tunnel"},
                     "",
                     {std::string(fc::kRecordVar) + "=" + record,
                      std::string(fc::kModeVar) + "=" + std::string(fc::kNeverConnect)}};
    auto child = ChildProcess::Start(request);
    // Exit code 3 tells the parent test that the start or the record failed.
    if (!child || !fc::WaitForRecord(record)) ::_exit(3);
    ::_exit(0);  // no destructor runs: the child is left behind
}

TEST(ChildProcess, DiesWithThisProgram) {
    TempDir dir;
    auto record = (dir.path / "record.json").string();
    // The helper gets this program's whole environment plus the record path.
    auto env = CurrentEnvironment();
    env.push_back(std::string(kOrphanRecordVar) + "=" + record);
    // /proc/self/exe reruns this same test binary with only the helper test selected.
    ProcessSpec request{fs::read_symlink("/proc/self/exe").string(),
                     {"--gtest_filter=ChildProcess.OrphanHelper"},
                     "",
                     env};
    auto helper = ChildProcess::Start(request);
    ASSERT_TRUE(helper) << helper.error().message;
    // Status 0 means the helper started the client and left it running.
    ASSERT_EQ((*helper)->Wait(), 0);
    auto got = fc::ReadRecord(record);
    ASSERT_TRUE(got);
    EXPECT_TRUE(waitUntil([&] { return processGone(got->pid); }))
        << "the client outlived the program that started it";
    // Kills the client if the check failed, so that it does not outlive the test run.
    if (!processGone(got->pid)) ::kill(got->pid, SIGKILL);
}

TEST(ChildProcess, DroppingTheHandleOfARunningChildKillsAndReapsIt) {
    auto child = startShell("exec sleep 30");
    ASSERT_TRUE(child);
    int pid = child->Pid();
    // Releasing the last handle of a running child must kill the child and reap it.
    child.reset();
    // kill with signal 0 still succeeds on an unreaped zombie, so a failure here also shows that
    // the reap happened.
    EXPECT_NE(::kill(pid, 0), 0) << "the child should be dead and reaped";
}

TEST(ChildProcess, ConcurrentWaitsAndKillsAgreeOnOneStatus) {
    for (int round = 0; round < 40; ++round) {
        // Odd rounds exit by themselves with 3, and even rounds sleep and can end only through the
        // kill.
        auto child = startShell(round % 2 ? "exit 3" : "exec sleep 30");
        ASSERT_TRUE(child);
        std::atomic<int> statuses[3] = {-1, -1, -1};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            // Two threads call Wait and one calls WaitFor; a timeout would show up as -2.
            threads.emplace_back([&, i] { statuses[i] = i == 2 ? child->WaitFor(10s).value_or(-2) : child->Wait(); });
        }
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                auto killed = child->KillTree();
                EXPECT_TRUE(killed) << killed.error().message;
            });
        }
        for (auto& t : threads) t.join();
        int first = statuses[0];
        // On odd rounds the exit may win the race against the kill, so either status is accepted,
        // but all three waiters must report the same one.
        EXPECT_TRUE(first == 3 || first == 128 + SIGKILL) << first;
        EXPECT_EQ(statuses[1], first);
        EXPECT_EQ(statuses[2], first);
    }
}

TEST(ChildProcess, CurrentEnvironmentMatchesTheProcess) {
    ::setenv("KELVAM_PROCESS_TEST_VARIABLE", "a=b c", 1);
    auto env = CurrentEnvironment();
    // Entries have the form NAME=value, and a '=' or blank inside the value is kept.
    EXPECT_NE(std::find(env.begin(), env.end(), "KELVAM_PROCESS_TEST_VARIABLE=a=b c"), env.end());
    ::unsetenv("KELVAM_PROCESS_TEST_VARIABLE");
}

}  // namespace
}  // namespace kelvam
