// Start-up helpers: data folder, log line, migration, the tunnel client's
// location and the single-instance guard.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "cmd/kelvam/host_env.hpp"
#include "cmd/kelvam/instance.hpp"
#include "cmd/kelvam/log.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(DataFolder, ChoosesTheFirstSetBase) {
    struct Case {
        std::string appData, xdg, home;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"/a", "/x", "/h", "/a/FenlorKelvam"},
        {"/a/", "", "", "/a/FenlorKelvam"},
        {"", "/x", "/h", "/x/FenlorKelvam"},
        {"", "", "/h", "/h/.config/FenlorKelvam"},
        {"", "relative", "/h", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto folder = applicationDataDirectoryFrom(c.appData, c.xdg, c.home);
        if (c.folder) {
            ASSERT_TRUE(folder) << c.appData << c.xdg << c.home;
            EXPECT_EQ(*folder, *c.folder);
        } else {
            ASSERT_FALSE(folder);
            EXPECT_FALSE(folder.error().message.empty());
        }
    }
}

TEST(DataFolder, CreatedWithParentsAnd0755) {
    TempDir tmp;
    const std::string folder = tmp / "a/b/FenlorKelvam";
    const mode_t old = ::umask(022);
    ASSERT_TRUE(createDataFolder(folder));
    ASSERT_TRUE(createDataFolder(folder)) << "an existing folder is fine";
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A path through a regular file cannot be created; the error says why.
    WriteFile(tmp / "file", "x");
    auto failed = createDataFolder(tmp / "file/FenlorKelvam");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("not a directory"), std::string::npos) << failed.error().message;
}

TEST(Log, LineFormat) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 12 / 15} + hours{8} + minutes{0} + seconds{7} + milliseconds{999};
    EXPECT_EQ(FormatLogLine(when, "bind nativeQuit: boom"),
              "[FenlorKelvam 2.0.1] 2026/12/15 08:00:07 bind nativeQuit: boom\n");
    EXPECT_EQ(FormatLogLine(when, "ends already\n"), "[FenlorKelvam 2.0.1] 2026/12/15 08:00:07 ends already\n");
    EXPECT_EQ(FormatLogLine(when, ""), "[FenlorKelvam 2.0.1] 2026/12/15 08:00:07 \n");
}

TEST(Log, AppendsToAppLogWith0600) {
    TempDir tmp;
    WriteFile(tmp / "app.log", "earlier line\n");
    ::chmod((tmp / "app.log").c_str(), 0600);
    // In a child, so the process-wide logger of this test binary stays as it is.
    const pid_t pid = ::fork();
    if (pid == 0) {
        configureLogging(tmp.path());
        LogLine("first");
        LogLine("second");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string log = ReadFile(tmp / "app.log");
    EXPECT_EQ(log.rfind("earlier line\n[FenlorKelvam 2.0.1] ", 0), 0u) << log;
    EXPECT_NE(log.find(" first\n[FenlorKelvam 2.0.1] "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" second\n")) << log;

    TempDir fresh;
    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(0);
        configureLogging(fresh.path());
        ::_exit(0);
    }
    ::waitpid(child, &status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((fresh / "app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class Migration : public ::testing::Test {
protected:
    TempDir appData;
    std::string profile() { return appData / "FenlorKelvam/profiles.json"; }
    std::string first() { return appData / "fenlor-kelvam-windows/profiles.json"; }
    std::string second() { return appData / "FenLorKelVam/profiles.json"; }
};

TEST_F(Migration, CopiesTheFirstLegacyFileAndLeavesBoth) {
    WriteFile(first(), "{\"first\":1}");
    WriteFile(second(), "{\"second\":2}");
    migrateLegacyProfileFrom(profile(), appData.path());
    EXPECT_EQ(ReadFile(profile()), "{\"first\":1}");
    EXPECT_TRUE(Exists(first()));
    EXPECT_TRUE(Exists(second()));
    struct stat st {};
    ASSERT_EQ(::stat(profile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Migration, UnreadableFirstFallsBackToSecond) {
    // A folder where the first file should be cannot be read as a file.
    ::mkdir((appData / "fenlor-kelvam-windows").c_str(), 0755);
    ::mkdir(first().c_str(), 0755);
    WriteFile(second(), "{\"second\":2}");
    migrateLegacyProfileFrom(profile(), appData.path());
    EXPECT_EQ(ReadFile(profile()), "{\"second\":2}");
}

TEST_F(Migration, ExistingProfileOrEmptyAppDataMeansNothingHappens) {
    WriteFile(profile(), "mine");
    WriteFile(first(), "{\"first\":1}");
    migrateLegacyProfileFrom(profile(), appData.path());
    EXPECT_EQ(ReadFile(profile()), "mine");

    TempDir other;
    const std::string target = other / "FenlorKelvam/profiles.json";
    migrateLegacyProfileFrom(target, "");
    EXPECT_FALSE(Exists(target));
    migrateLegacyProfileFrom(target, other.path());  // no legacy files at all
    EXPECT_FALSE(Exists(target));
}

TEST(LocateCloudflared, OrderOfCandidates) {
    TempDir tmp;
    const std::string exeDir = tmp / "bin";
    const std::string pathDir = tmp / "path";
    const std::string custom = tmp / "custom-client";
    WriteFile(custom, "#!/bin/sh\n");
    WriteFile(pathDir + "/cloudflared", "#!/bin/sh\n");
    ::chmod((pathDir + "/cloudflared").c_str(), 0755);
    ::mkdir(exeDir.c_str(), 0755);

    const std::string searchPath = "relative:" + tmp.path() + "/nowhere:" + pathDir;
    // Nothing beside the executable: PATH's executable is found.
    EXPECT_EQ(locateCloudflaredFrom("", exeDir, searchPath), pathDir + "/cloudflared");
    // vendor/cloudflared beside the executable comes before PATH...
    WriteFile(exeDir + "/vendor/cloudflared", "x");
    EXPECT_EQ(locateCloudflaredFrom("", exeDir, searchPath), exeDir + "/vendor/cloudflared");
    // ...and cloudflared beside it (a folder of that name counts) before vendor.
    ::mkdir((exeDir + "/cloudflared").c_str(), 0755);
    EXPECT_EQ(locateCloudflaredFrom("", exeDir, searchPath), exeDir + "/cloudflared");
    // The override, trimmed, comes first; pointing nowhere it is skipped.
    EXPECT_EQ(locateCloudflaredFrom("  " + custom + "\t\n", exeDir, searchPath), custom);
    EXPECT_EQ(locateCloudflaredFrom(tmp / "missing", exeDir, searchPath), exeDir + "/cloudflared");
    // Nothing anywhere.
    EXPECT_EQ(locateCloudflaredFrom("", tmp / "empty", tmp / "empty"), "");
    // A non-executable file on PATH does not count.
    ::chmod((pathDir + "/cloudflared").c_str(), 0644);
    // (For root too: no execute bit at all means not executable.)
    EXPECT_EQ(locateCloudflaredFrom("", tmp / "empty", pathDir), "");
}

TEST(InstanceGuard, SecondHolderSeesTheFirstUntilItEnds) {
    TempDir tmp;
    const std::string lock = tmp / "FenLorKelVamNative.lock";
    auto first = acquireSingleInstanceAt(lock);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->AlreadyRunning());

    // Another process sees it running (flock is per open file, so the check
    // is done by a child as a second instance would).
    auto childSees = [&]() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto second = acquireSingleInstanceAt(lock);
            ::_exit(!second ? 3 : second->AlreadyRunning() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(childSees(), 1);
    EXPECT_EQ(childSees(), 1) << "the second instance leaves the first's lock in place";
    first->Close();
    EXPECT_EQ(childSees(), 0);

    // A holder that dies without cleaning up releases the lock as well.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Holds the lock for good, then says so.
        for (;;) {
            auto held = acquireSingleInstanceAt(lock);
            if (held && !held->AlreadyRunning()) {
                (void)!::write(ready[1], "x", 1);
                ::pause();
            }
        }
    }
    ::close(ready[1]);
    struct KillAtEnd {
        pid_t pid;
        void end() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~KillAtEnd() { end(); }
    } holderGuard{holder};
    pollfd waitReady{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&waitReady, 1, 10000), 1);
    ::close(ready[0]);
    EXPECT_EQ(childSees(), 1);
    holderGuard.end();
    EXPECT_EQ(childSees(), 0);

    auto broken = acquireSingleInstanceAt(tmp / "no-such-dir/lock");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().message.empty());
}

}  // namespace
}  // namespace kelvam
