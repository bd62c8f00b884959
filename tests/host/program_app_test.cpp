// The built program, started under the virtual display with a data folder,
// lock folder and temporary folder of its own and the stand-in tunnel client.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "host_test_support.hpp"
#include "servers/test_servers.hpp"
#include "x11_support.hpp"

extern char** environ;

namespace kelvam {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr const char* kMarkerVar = "KELVAM_HOST_TEST_MARKER";

class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stderrPath) {
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvCopy = argv;
        for (auto& a : argvCopy) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or nothing when the process still runs at the deadline.
    std::optional<int> WaitExit(std::chrono::milliseconds deadline) {
        WaitFor([&] { return poll(); }, deadline);
        return status;
    }
    bool Running() { return !poll(); }
    pid_t pid = -1;
    std::optional<int> status;  // exit status; 128 + N for a signal

private:
    bool poll() {
        if (status) return true;
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        return false;
    }
};

// Live (not zombie) processes running `exe` (any, when empty) whose
// environment holds `marker`.
std::vector<pid_t> processesOf(const std::string& exe, const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string base = "/proc/" + std::string(entry->d_name);
        const std::string stat = ReadFile(base + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(base + "/exe", ec);
        if (ec || (!exe.empty() && target.string() != exe)) continue;
        const std::string environment = ReadFile(base + "/environ");
        if (environment.find(marker) == std::string::npos) continue;
        found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// A private D-Bus session, so the accessibility bus of the program under test
// is its own.
class DBusSession {
public:
    // The session starts an accessibility bus launcher on demand. With a
    // display, that launcher adopts any bus already named on the display's
    // root window (another test's, maybe one that is going away) and names
    // its own there; without one it keeps to itself, its socket in a folder
    // of this test. The bus's address is handed to the program explicitly.
    explicit DBusSession(const std::string& runtimeDir, const std::string& marker) {
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" + runtimeDir + "' " +
                                    marker + " dbus-daemon --session --fork --print-address=1 --print-pid=1";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return;
        char line[1024];
        if (std::fgets(line, sizeof line, out)) address = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) pid = std::atoi(line);
        ::pclose(out);
    }
    ~DBusSession() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    std::string address;
    pid_t pid = -1;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
#ifndef KELVAM_FAKE_CLOUDFLARED
        GTEST_SKIP() << "the stand-in tunnel client is not built";
#endif
        for (const char* dir : {"appdata", "run", "home", "tmp"}) std::filesystem::create_directories(root / dir);
        ::chmod((root / "run").c_str(), 0700);
        marker = std::string(kMarkerVar) + "=" + root.path();
        dbus.emplace(root / "run", marker);
    }

    std::map<std::string, std::string> environment(bool withDisplay = true) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const char* drop : {"XDG_CONFIG_HOME", "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
            env.erase(drop);
        }
        env["APPDATA"] = root / "appdata";
        env["XDG_RUNTIME_DIR"] = root / "run";
        env["HOME"] = root / "home";
        env["TMPDIR"] = root / "tmp";
        env["FENLOR_CLOUDFLARED_PATH"] = KELVAM_FAKE_CLOUDFLARED;
        if (withGrandchildren) env["FAKE_CLOUDFLARED_GRANDCHILD"] = "1";
        env[kMarkerVar] = root.path();
        if (dbus && !dbus->address.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = dbus->address;
        if (!a11yAddress.empty()) env["AT_SPI_BUS_ADDRESS"] = a11yAddress;
        if (!withDisplay) {
            env.erase("DISPLAY");
            env.erase("WAYLAND_DISPLAY");
        }
        return env;
    }

    // The accessibility bus of the private session. Its address is handed to
    // the program and to the helper explicitly: otherwise both would look at
    // the display's root window first, where another test's bus may be named.
    bool startAccessibilityBus() {
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + dbus->address +
                                    "' dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                    "org.a11y.Bus.GetAddress";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return false;
        std::string reply;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out)) reply += buffer;
        ::pclose(out);
        const std::size_t open = reply.find("string \"");
        const std::size_t close = reply.rfind('"');
        if (open == std::string::npos || close <= open + 8) return false;
        a11yAddress = reply.substr(open + 8, close - open - 8);
        // The bus may take a moment to answer on a busy machine; the helper
        // gives up hard when it cannot register, so try it before the program.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (std::system(atspiCommand("0").c_str()) == 0) return true;
        }
        return false;
    }

    std::string atspiCommand(const std::string& args) {
        return "DBUS_SESSION_BUS_ADDRESS='" + dbus->address + "' AT_SPI_BUS_ADDRESS='" + a11yAddress +
               "' /usr/bin/python3 '" + KELVAM_SOURCE_DIR "/tests/host/atspi_press.py' " + args;
    }

    std::unique_ptr<Process> start(bool withDisplay = true) {
        auto p = std::make_unique<Process>(std::vector<std::string>{KELVAM_EXE}, environment(withDisplay),
                                           root / "stderr.txt");
        EXPECT_GT(p->pid, 0);
        return p;
    }

    // Whatever this test started and left running (the accessibility bus
    // and its registry outlive the session bus that launched them).
    void TearDown() override {
        if (marker.empty()) return;
        for (pid_t pid : processesOf("", marker)) {
            if (pid != ::getpid()) ::kill(pid, SIGKILL);
        }
    }

    std::vector<testing::XWindowInfo> windowsOf(const Process& p, const std::string& title = "FenlorKelvam") {
        std::vector<testing::XWindowInfo> result;
        for (const auto& w : testing::TopLevelWindowsOf(p.pid)) {
            if (w.title == title) result.push_back(w);
        }
        return result;
    }

    bool waitForWindow(const Process& p) {
        return WaitFor([&] { return !windowsOf(p).empty(); }, 60s);
    }

    std::vector<pid_t> tunnelClients() { return processesOf(KELVAM_FAKE_CLOUDFLARED, marker); }

    std::string dataFolder() { return root / "appdata/FenlorKelvam"; }

    // Profiles on a local service that answers, notices accepted.
    void writeProfiles(std::uint16_t port, int count = 2) {
        const std::string p = std::to_string(port);
        std::string profiles;
        for (int i = 1; i <= count; ++i) {
            // 11111111-1111-4111-8111-111111111111, 22222222-..., and so on.
            auto digits = [i](std::size_t n) { return std::string(n, static_cast<char>('0' + i)); };
            const std::string id = digits(8) + "-" + digits(4) + "-4" + digits(3) + "-8" + digits(3) + "-" + digits(12);
            profiles += std::string(i > 1 ? ",\n" : "") + "    {\"id\": \"" + id + "\", \"name\": \"服务" +
                        std::to_string(i) + "\", \"provider\": \"Cloudflare\", \"scheme\": \"HTTP\", "
                        "\"host\": \"127.0.0.1\", \"portText\": \"" + p + "\", \"skipTLSVerification\": false}";
        }
        WriteFile(dataFolder() + "/profiles.json",
                  "{\n  \"profiles\": [\n" + profiles + "\n  ],\n  \"selectedId\": \"11111111-1111-4111-8111-111111111111\",\n"
                  "  \"legalAcknowledgementVersion\": 1\n}\n");
    }

    // Presses start-all and its confirmation through the accessibility tree.
    bool startAllTunnels(const Process& p) {
        return std::system(atspiCommand(std::to_string(p.pid) + " id=start-all id=confirm-accept").c_str()) == 0;
    }

    TempDir root;
    std::string marker;
    std::optional<DBusSession> dbus;
    std::string a11yAddress;
    // Each tunnel client starts a grandchild in its process group, to show
    // that stopping kills the whole tree.
    bool withGrandchildren = false;
};

TEST_F(Program, FirstStartCreatesItsFilesAndASecondStartLeavesItAlone) {
    auto first = start();
    ASSERT_TRUE(waitForWindow(*first)) << ReadFile(root / "stderr.txt");
    ASSERT_TRUE(WaitFor([&] { return Exists(dataFolder() + "/profiles.json"); }, 30s));
    EXPECT_TRUE(Exists(dataFolder() + "/app.log"));
    struct stat st {};
    ASSERT_EQ(::stat(dataFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dataFolder() + "/app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(WaitFor([&] { return Exists(dataFolder() + "/WebView2"); }, 30s));

    // The window: title, size, minimum size, centred.
    const auto windows = windowsOf(*first);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].width, 1080);
    EXPECT_EQ(windows[0].height, 760);
    EXPECT_EQ(windows[0].minWidth, 980);
    EXPECT_EQ(windows[0].minHeight, 680);
    int sw = 0, sh = 0;
    testing::ScreenSize(sw, sh);
    if (sw >= 1080 && sh >= 760) {
        EXPECT_EQ(windows[0].x, (sw - 1080) / 2);
        EXPECT_EQ(windows[0].y, (sh - 760) / 2);
    }

    // A second start without a display: the text goes to standard error.
    auto headless = start(false);
    EXPECT_EQ(headless->WaitExit(30s), std::optional<int>(0));
    EXPECT_NE(ReadFile(root / "stderr.txt").find("FenlorKelvam已经在运行，请切换到现有窗口。"), std::string::npos);

    // A second start with a display: the information box, titled FenlorKelvam.
    auto second = start();
    ASSERT_TRUE(waitForWindow(*second));
    const auto box = windowsOf(*second);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_LT(box[0].width, 1080) << "a message box, not a second main window";
    ASSERT_TRUE(testing::CloseWindow(box[0].id));
    EXPECT_EQ(second->WaitExit(30s), std::optional<int>(0));

    // The first runs on, undisturbed, and still holds the lock.
    EXPECT_TRUE(first->Running());
    EXPECT_EQ(windowsOf(*first).size(), 1u);
    auto third = start(false);
    EXPECT_EQ(third->WaitExit(30s), std::optional<int>(0));

    ASSERT_TRUE(testing::CloseWindow(windowsOf(*first)[0].id));
    EXPECT_EQ(first->WaitExit(60s), std::optional<int>(0));
    EXPECT_TRUE(ReadFile(dataFolder() + "/app.log").find("bind ") == std::string::npos);

    // After the end, a new start gets the lock again.
    auto again = start();
    ASSERT_TRUE(waitForWindow(*again));
    ASSERT_TRUE(testing::CloseWindow(windowsOf(*again)[0].id));
    EXPECT_EQ(again->WaitExit(60s), std::optional<int>(0));
}

TEST_F(Program, ClosingTheWindowStopsEveryTunnel) {
    ASSERT_FALSE(dbus->address.empty()) << "dbus-daemon is needed for the accessibility bus";
    kelvam::testing::HttpServer service;
    writeProfiles(service.port(), 5);
    withGrandchildren = true;
    ASSERT_TRUE(startAccessibilityBus());
    auto program = start();
    ASSERT_TRUE(waitForWindow(*program)) << ReadFile(root / "stderr.txt");
    ASSERT_TRUE(startAllTunnels(*program));
    // Five tunnel clients, each with its grandchild.
    ASSERT_TRUE(WaitFor([&] { return tunnelClients().size() == 10; }, 60s)) << tunnelClients().size();

    ASSERT_TRUE(testing::CloseWindow(windowsOf(*program)[0].id));
    EXPECT_EQ(program->WaitExit(60s), std::optional<int>(0));
    // The clients were waited for; their grandchildren got SIGKILL with the
    // group and are gone as soon as the kernel has delivered it.
    EXPECT_TRUE(WaitFor([&] { return tunnelClients().empty(); }, 10s)) << tunnelClients().size();
    // No runtime folder is left in the temporary folder.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root / "tmp")) {
        if (entry.is_directory()) left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(Program, KilledProgramLeavesNoTunnelClient) {
    ASSERT_FALSE(dbus->address.empty()) << "dbus-daemon is needed for the accessibility bus";
    kelvam::testing::HttpServer service;
    writeProfiles(service.port());
    ASSERT_TRUE(startAccessibilityBus());
    auto program = start();
    ASSERT_TRUE(waitForWindow(*program)) << ReadFile(root / "stderr.txt");
    ASSERT_TRUE(startAllTunnels(*program));
    ASSERT_TRUE(WaitFor([&] { return tunnelClients().size() == 2; }, 60s)) << tunnelClients().size();

    ::kill(program->pid, SIGKILL);
    EXPECT_EQ(program->WaitExit(30s), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(WaitFor([&] { return tunnelClients().empty(); }, 30s)) << tunnelClients().size();
}

}  // namespace
}  // namespace kelvam
