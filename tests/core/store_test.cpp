/*
 * Tests the profile store behind NewStore. It covers loading and normalising profiles.json,
 * setting undecodable files aside under timestamped names, saving by rename, and the AddProfile,
 * UpdateProfile, RemoveProfile, SelectProfile and AcceptLegal operations. Each StoreTest case runs
 * in its own mkdtemp folder, which TearDown deletes. open() wraps NewStore. expectFileMatches
 * compares the file's bytes with EncodeStoreState of State(), so most cases check that disk and
 * memory agree after every call. Error paths are forced by putting a regular file where a folder
 * should be, a folder where the file should be, or by lowering RLIMIT_FSIZE.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace kelvam {
namespace {

namespace fs = std::filesystem;

// Gives the generic_category message for an errno value; tests look for it as a substring of the
// store's error text, so the check does not depend on how the rest of the message is worded.
std::string systemText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string readAll(const fs::path& p) {
    // Binary mode keeps the exact bytes, so invalid UTF-8 and embedded NULs compare exactly.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const fs::path& p, std::string_view bytes) {
    // Takes a string_view with an explicit size, so cases containing a NUL byte are written whole
    // rather than cut at the NUL.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds unit repeated n times; with a three-byte UTF-8 unit such as "名", repeat("名", 80) is 240
// bytes but 80 characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Sets only Name; the other patch fields stay as in a default ProfilePatch, which UpdateProfile
// leaves untouched, as the empty-patch case shows.
ProfilePatch named(std::string name) {
    ProfilePatch patch;
    patch.Name = std::move(name);
    return patch;
}

// profiles.json.unreadable-YYYYMMDDTHHMMSSZ, optionally followed by -N.
bool isKeptName(std::string_view name) {
    constexpr std::string_view prefix = "profiles.json.unreadable-";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    // Each '0' in the shape accepts any digit, while 'T' and 'Z' must match literally, so exactly
    // 16 characters are checked here.
    constexpr std::string_view shape = "00000000T000000Z";
    if (name.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    }
    name.remove_prefix(shape.size());
    // A bare timestamp with no suffix is accepted.
    if (name.empty()) return true;
    // A suffix must be '-' followed by at least one digit and nothing else, so "-" or "-2a" is
    // rejected.
    return name.size() >= 2 && name[0] == '-' &&
           name.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, which is why it gets templ's writable buffer; the
        // ASSERT stops the test if no unique folder could be made.
        std::string templ = (fs::temp_directory_path() / "kelvam-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        file = dir / "profiles.json";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing if the folder is already gone or
        // only partly removable.
        fs::remove_all(dir, ec);
    }

    // Records a non-fatal failure carrying the store's message and returns nullptr, so callers
    // must still ASSERT_TRUE the result; calling it again opens a second store on the same file,
    // showing what a fresh load sees.
    std::unique_ptr<Store> open() {
        auto s = NewStore(file.string());
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? std::move(*s) : nullptr;
    }

    // Names in the folder other than profiles.json itself.
    std::set<std::string> others() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename() != "profiles.json") names.insert(e.path().filename().string());
        }
        return names;
    }

    // The file on disk is exactly the store's state in the file layout.
    void expectFileMatches(const Store& s) const { EXPECT_EQ(readAll(file), EncodeStoreState(s.State())); }

    fs::path dir;
    // Tests may point this at a nested path before calling open(), so the folder and file checks
    // follow that path.
    fs::path file;
};

TEST(EncodeStoreStateTest, ExactLayoutAndEscapes) {
    StoreState state;
    Profile a{"id-1", "名 <b>&\"x\"\\ \u2028\u2029", "Cloudflare", "自动", "127.0.0.1", "3000", false};
    Profile b{"id-2", "", "Cloudflare", "HTTPS", "::1", "8443", true};
    state.Profiles = {a, b};
    state.SelectedID = "id-2";
    state.LegalAcknowledgementVersion = 1;
    const std::string want =
        "{\n"
        "  \"profiles\": [\n"
        "    {\n"
        "      \"id\": \"id-1\",\n"
        "      \"name\": \"名 \\u003cb\\u003e\\u0026\\\"x\\\"\\\\ \\u2028\\u2029\",\n"
        "      \"provider\": \"Cloudflare\",\n"
        "      \"scheme\": \"自动\",\n"
        "      \"host\": \"127.0.0.1\",\n"
        "      \"portText\": \"3000\",\n"
        "      \"skipTLSVerification\": false\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"id-2\",\n"
        "      \"name\": \"\",\n"
        "      \"provider\": \"Cloudflare\",\n"
        "      \"scheme\": \"HTTPS\",\n"
        "      \"host\": \"::1\",\n"
        "      \"portText\": \"8443\",\n"
        "      \"skipTLSVerification\": true\n"
        "    }\n"
        "  ],\n"
        "  \"selectedId\": \"id-2\",\n"
        "  \"legalAcknowledgementVersion\": 1\n"
        "}\n";
    EXPECT_EQ(EncodeStoreState(state), want);

    // An empty list is written as "[]" on one line, and the legal version is written as given,
    // even when negative.
    StoreState empty;
    empty.LegalAcknowledgementVersion = -7;
    EXPECT_EQ(EncodeStoreState(empty),
              "{\n  \"profiles\": [],\n  \"selectedId\": \"\",\n  \"legalAcknowledgementVersion\": -7\n}\n");
}

TEST_F(StoreTest, NoFileCreatesDefaultWithFolderAndModes) {
    // Two missing folder levels must be created by NewStore itself.
    file = dir / "a" / "b" / "profiles.json";
    auto s = open();
    ASSERT_TRUE(s);
    const StoreState st = s->State();
    ASSERT_EQ(st.Profiles.size(), 1u);
    const Profile& p = st.Profiles[0];
    EXPECT_EQ(p.Name, "默认服务");
    EXPECT_EQ(p.Scheme, "自动");
    EXPECT_EQ(p.Host, "127.0.0.1");
    EXPECT_EQ(p.PortText, "3000");
    EXPECT_EQ(p.Provider, "Cloudflare");
    EXPECT_EQ(st.SelectedID, p.ID);
    EXPECT_EQ(st.LegalAcknowledgementVersion, 0);
    expectFileMatches(*s);

    // umask can only be read by setting it, so it is set to 0 and restored at once; the folders
    // should be 0755 filtered by the mask, while the file is 0600 whatever the mask is.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755 & ~mask);
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755 & ~mask);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The written file decodes back to the same state.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->State(), st);
}

// The name is 100 characters, the scheme is not a known one, the host is 1000 bytes, the port has
// six digits and there are unknown keys; the second profile has nulls, an empty host and another
// provider; the third has an empty id.
TEST_F(StoreTest, LoadNormalisesAndRewrites) {
    writeAll(file, R"({
      "profiles": [
        {"id": "one", "name": ")" + repeat("名", 100) + R"(", "scheme": "http", "host": ")" + repeat("h", 1000) +
                       R"(", "portText": "123456", "extra": {"x": [1, 2]}},
        {"id": "two", "name": null, "provider": "Other", "scheme": "HTTPS", "host": "", "portText": null,
         "skipTLSVerification": true},
        {"id": "", "name": "x & y"}
      ],
      "selectedId": "nobody",
      "legalAcknowledgementVersion": 1,
      "unknown": [[["deep but fine"]]]
    })");
    auto s = open();
    ASSERT_TRUE(s);
    const StoreState st = s->State();
    ASSERT_EQ(st.Profiles.size(), 3u);
    EXPECT_EQ(st.Profiles[0].ID, "one");
    // Names are cut to 80 characters, not 80 bytes: 100 "名" become 80 "名", which is 240 bytes.
    EXPECT_EQ(st.Profiles[0].Name, repeat("名", 80));
    EXPECT_EQ(st.Profiles[0].Provider, "Cloudflare");
    EXPECT_EQ(st.Profiles[0].Scheme, "自动");
    // The host is cut to 255 bytes, and the port text "123456" is cut to its first five
    // characters, "12345".
    EXPECT_EQ(st.Profiles[0].Host, repeat("h", 255));
    EXPECT_EQ(st.Profiles[0].PortText, "12345");
    EXPECT_EQ(st.Profiles[1].Name, "未命名服务");
    EXPECT_EQ(st.Profiles[1].Provider, "Cloudflare");
    EXPECT_EQ(st.Profiles[1].Scheme, "HTTPS");
    // An empty host and a null portText both fall back to the defaults, while the explicit "HTTPS"
    // scheme and the true flag survive.
    EXPECT_EQ(st.Profiles[1].Host, "127.0.0.1");
    EXPECT_EQ(st.Profiles[1].PortText, "3000");
    EXPECT_TRUE(st.Profiles[1].SkipTLSVerification);
    // An empty id is replaced by a freshly made 36-character id.
    EXPECT_EQ(st.Profiles[2].ID.size(), 36u);
    EXPECT_EQ(st.Profiles[2].Name, "x & y");
    // A selectedId that matches no profile falls back to the first profile's id.
    EXPECT_EQ(st.SelectedID, "one");
    EXPECT_EQ(st.LegalAcknowledgementVersion, 1);
    expectFileMatches(*s);
    // The raw '&' read from the file is escaped again when the normalised state is rewritten.
    EXPECT_NE(readAll(file).find("x \\u0026 y"), std::string::npos);
    // Normalising is not a decode failure, so nothing is set aside.
    EXPECT_TRUE(others().empty());
}

// Documents that decode, but hold no profile: the default state, legal
// version included, and nothing kept aside.
TEST_F(StoreTest, EmptyButReadableStartsFromDefault) {
    // "null", a missing or null profiles key, and an empty list all count as readable; the legal
    // version 1 in them is still reset to 0, and surrounding whitespace is allowed.
    const char* cases[] = {
        "null",
        "{}",
        R"({"profiles": null, "legalAcknowledgementVersion": 1, "selectedId": "x"})",
        R"({"profiles": [], "legalAcknowledgementVersion": 1})",
        " \n{\"profiles\":[]}\n ",
    };
    for (const char* c : cases) {
        writeAll(file, c);
        auto s = open();
        ASSERT_TRUE(s) << c;
        const StoreState st = s->State();
        ASSERT_EQ(st.Profiles.size(), 1u) << c;
        EXPECT_EQ(st.Profiles[0].Name, "默认服务");
        EXPECT_EQ(st.SelectedID, st.Profiles[0].ID);
        EXPECT_EQ(st.LegalAcknowledgementVersion, 0) << c;
        expectFileMatches(*s);
        EXPECT_TRUE(others().empty()) << c;
    }
}

// Anything that does not decode: the default state is written and the old
// bytes are kept beside it, each time under a new name.
TEST_F(StoreTest, UnreadableFileIsKeptAside) {
    // A valid profile is used in some cases so that the only bad part is the top-level field under
    // test.
    const std::string valid = R"({"id":"a","name":"n"})";
    // The cases cover bad syntax, trailing text, a top-level value that is not an object, fields
    // of the wrong JSON type, a non-integer or overflowing legal version, invalid UTF-8, an
    // embedded NUL, and nesting a million levels deep, both balanced and unterminated, all of
    // which must be set aside rather than crash.
    const std::string cases[] = {
        "{",
        "{} trailing",
        "[]",
        "\"text\"",
        "42",
        "true",
        R"({"profiles": [{"id": "a", "portText": 8080}], "legalAcknowledgementVersion": 1})",
        R"({"profiles": [{"id": "a", "name": ["x"]}]})",
        R"({"profiles": [{"id": 1}]})",
        R"({"profiles": [{"skipTLSVerification": "true"}]})",
        R"({"profiles": [{"skipTLSVerification": 0}]})",
        R"({"profiles": {"id": "a"}})",
        R"({"profiles": "none"})",
        R"({"profiles": [1]})",
        "{\"profiles\": [" + valid + "], \"selectedId\": 5}",
        "{\"profiles\": [" + valid + "], \"legalAcknowledgementVersion\": \"1\"}",
        "{\"profiles\": [" + valid + "], \"legalAcknowledgementVersion\": 1.5}",
        "{\"profiles\": [" + valid + "], \"legalAcknowledgementVersion\": 18446744073709551615}",
        "{\"profiles\": [" + valid + "], \"legalAcknowledgementVersion\": true}",
        "{\"profiles\": [{\"id\": \"a\", \"name\": \"\xff\xfe\"}]}",
        std::string("{\"profiles\": [{\"id\": \"a\", \"name\": \"a\0b\"}]}", 41),
        "\xef\xbb\xbf\xef\xbb\xbf{}",
        "{\"profiles\": " + repeat("[", 1000000) + repeat("]", 1000000) + "}",
        "{\"profiles\": " + repeat("[", 1000000),
    };
    // Remembers every set-aside file from earlier cases and the bytes it should still hold.
    std::map<std::string, std::string> kept;  // name -> bytes
    for (const auto& c : cases) {
        writeAll(file, c);
        auto s = open();
        ASSERT_TRUE(s) << c.substr(0, 60);
        const StoreState st = s->State();
        ASSERT_EQ(st.Profiles.size(), 1u) << c.substr(0, 60);
        EXPECT_EQ(st.Profiles[0].Name, "默认服务");
        EXPECT_EQ(st.LegalAcknowledgementVersion, 0);
        expectFileMatches(*s);

        // others() excludes profiles.json, so the rewritten default file is not counted; exactly
        // one new name must appear per failing load.
        const auto now = others();
        std::vector<std::string> added;
        for (const auto& n : now) {
            if (!kept.contains(n)) added.push_back(n);
        }
        ASSERT_EQ(added.size(), 1u) << c.substr(0, 60);
        // Several loads can fall within the same second, so names must still differ; the optional
        // -N suffix accepted by isKeptName allows this.
        EXPECT_TRUE(isKeptName(added[0])) << added[0];
        kept[added[0]] = c;
    }
    // Earlier copies are never overwritten.
    for (const auto& [name, bytes] : kept) {
        // Each copy must still hold its original bytes exactly and be mode 0600, even after later
        // cases.
        EXPECT_EQ(readAll(dir / name), bytes) << name;
        struct stat info {};
        ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(StoreTest, EmptyFileStartsFromDefaultWithNothingToKeep) {
    // A zero-byte file is treated like a readable empty document, so there is nothing to keep.
    writeAll(file, "");
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State().Profiles.size(), 1u);
    expectFileMatches(*s);
    EXPECT_TRUE(others().empty());
}

TEST_F(StoreTest, FiftyMegabyteFiles) {
    // A readable one with one huge name: loaded and cut to 80 characters.
    const std::string huge = repeat("名", 50 * 1024 * 1024 / 3);
    writeAll(file, R"({"profiles":[{"id":"big","name":")" + huge + R"("}],"selectedId":"big"})");
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State().Profiles.at(0).Name, repeat("名", 80));
    // Once the name is cut to 80 characters, the rewritten file is small.
    EXPECT_LT(fs::file_size(file), 1024u);

    // An unreadable one: kept aside whole.
    const std::string broken = "{\"profiles\":[\"" + std::string(50 * 1024 * 1024, 'x');
    writeAll(file, broken);
    auto t = open();
    ASSERT_TRUE(t);
    const auto names = others();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::file_size(dir / *names.begin()), broken.size());
}

TEST_F(StoreTest, FolderWhereTheFileShouldBe) {
    // A folder with content sits at the file path; NewStore must fail naming EISDIR and the path,
    // and must not touch the folder's content.
    fs::create_directory(file);
    writeAll(file / "inside", "keep");
    auto s = NewStore(file.string());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(systemText(EISDIR)), std::string::npos) << s.error().message;
    EXPECT_NE(s.error().message.find(file.string()), std::string::npos) << s.error().message;
    EXPECT_EQ(readAll(file / "inside"), "keep");
}

TEST_F(StoreTest, PathThroughARegularFile) {
    writeAll(dir / "plain", "data");
    // A path that runs through a regular file must fail with ENOTDIR and leave that file
    // unchanged.
    auto s = NewStore((dir / "plain" / "profiles.json").string());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(systemText(ENOTDIR)), std::string::npos) << s.error().message;
    EXPECT_EQ(readAll(dir / "plain"), "data");
}

TEST_F(StoreTest, SaveErrorsKeepMemoryAndReportSystemText) {
    file = dir / "sub" / "profiles.json";
    auto s = open();
    ASSERT_TRUE(s);
    const std::string before = readAll(file);

    // The folder replaced by a regular file: every save fails with ENOTDIR.
    fs::remove_all(dir / "sub");
    writeAll(dir / "sub", "not a folder");
    // AddProfile returns the new profile together with an optional error; the profile is added and
    // selected in memory even though the save failed.
    auto [added, err] = s->AddProfile();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find(systemText(ENOTDIR)), std::string::npos) << err->message;
    EXPECT_EQ(s->State().Profiles.size(), 2u);
    EXPECT_EQ(s->State().SelectedID, added.ID);
    // UpdateProfile reports failure, yet the new name stays in memory.
    auto upd = s->UpdateProfile(added.ID, named("改"));
    ASSERT_FALSE(upd);
    EXPECT_NE(upd.error().message.find(systemText(ENOTDIR)), std::string::npos);
    EXPECT_EQ(s->State().Profiles[1].Name, "改");
    // Selecting an existing profile, removing an unknown id and accepting the legal version all
    // attempt a save, so each one fails here.
    EXPECT_FALSE(s->SelectProfile(s->State().Profiles[0].ID));
    EXPECT_FALSE(s->RemoveProfile("none"));
    EXPECT_FALSE(s->AcceptLegal(1));
    // The legal version changes in memory despite the failed save.
    EXPECT_EQ(s->State().LegalAcknowledgementVersion, 1);
    EXPECT_EQ(readAll(dir / "sub"), "not a folder");

    // The folder is back: the next save writes the whole state.
    fs::remove(dir / "sub");
    fs::create_directory(dir / "sub");
    // Once the folder exists again, a single successful save writes everything, including the
    // changes made while saves were failing.
    ASSERT_TRUE(s->AcceptLegal(1));
    expectFileMatches(*s);
    EXPECT_NE(readAll(file), before);

    // A folder where the file should be: the rename fails, nothing is left over.
    fs::remove(file);
    fs::create_directory(file);
    auto legal = s->AcceptLegal(2);
    ASSERT_FALSE(legal);
    EXPECT_NE(legal.error().message.find(systemText(EISDIR)), std::string::npos) << legal.error().message;
    // Only that folder is left in sub, so no temporary file remains after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

// A write that fails half-way (the file size limit stands in for a full disk)
// leaves the previous file whole and no temporary file behind.
TEST_F(StoreTest, FailedWriteLeavesOldFileIntact) {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string before = readAll(file);

    // SIGXFSZ is ignored so that going past the size limit makes the write fail with EFBIG rather
    // than ending the process.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The limit is ten bytes above the current file size, and the new 80-character name makes the
    // new content longer than that, so the write breaks partway.
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler are restored before any assertion, so a failing check
    // cannot leave them in force for later tests.
    auto r = s->UpdateProfile(s->State().Profiles[0].ID, named(std::string(80, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(systemText(EFBIG)), std::string::npos) << r.error().message;
    EXPECT_EQ(readAll(file), before);
    EXPECT_TRUE(others().empty());
    // The old file is unchanged, no temporary file is left, and the new name is kept in memory.
    EXPECT_EQ(s->State().Profiles[0].Name, std::string(80, 'n'));

    // With the limit lifted, the next save writes the full state, including the name from the
    // failed update.
    ASSERT_TRUE(s->AcceptLegal(0));
    expectFileMatches(*s);
}

TEST_F(StoreTest, SaveReplacesTheFileByRename) {
    auto s = open();
    ASSERT_TRUE(s);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(file.c_str(), &a), 0);
    ASSERT_TRUE(s->AcceptLegal(1));
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    // A new inode shows the file was replaced by renaming a new file into place, not rewritten
    // where it was.
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_mode & 0777, 0600u);
    EXPECT_TRUE(others().empty());
}

TEST_F(StoreTest, AddProfileNames) {
    struct Case {
        std::vector<std::string> names;
        std::string want;
    } cases[] = {
        {{"默认服务"}, "代理服务 2"},
        {{"默认服务", "代理服务 3"}, "代理服务 4"},
        {{"代理服务 2", "代理服务 3"}, "代理服务 4"},
        {{"代理服务 3", "a", "代理服务 4", "代理服务 5"}, "代理服务 6"},
        {{"代理服务 3 ", "代理服务3"}, "代理服务 3"},  // only exact texts collide
    };
    for (const auto& c : cases) {
        // ordered_json keeps the keys in the order they are inserted; the ids are id0, id1 and so
        // on.
        nlohmann::ordered_json doc;
        doc["profiles"] = nlohmann::ordered_json::array();
        int i = 0;
        for (const auto& n : c.names) doc["profiles"].push_back({{"id", "id" + std::to_string(i++)}, {"name", n}});
        writeAll(file, doc.dump());
        auto s = open();
        ASSERT_TRUE(s);
        auto [p, err] = s->AddProfile();
        EXPECT_FALSE(err);
        EXPECT_EQ(p.Name, c.want);
        const StoreState st = s->State();
        EXPECT_EQ(st.Profiles.back(), p);
        EXPECT_EQ(st.SelectedID, p.ID);
        EXPECT_EQ(p.Host, "127.0.0.1");
        expectFileMatches(*s);
    }
}

TEST_F(StoreTest, RemoveAndSelect) {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string first = s->State().Profiles[0].ID;
    // AddProfile selects the profile it adds, so third ends up selected.
    const std::string second = s->AddProfile().first.ID;
    const std::string third = s->AddProfile().first.ID;

    // Removing another profile leaves the selection alone.
    ASSERT_TRUE(s->RemoveProfile(second));
    EXPECT_EQ(s->State().SelectedID, third);
    // Removing the selected one selects the first remaining.
    ASSERT_TRUE(s->RemoveProfile(third));
    EXPECT_EQ(s->State().SelectedID, first);
    expectFileMatches(*s);

    // Removing the only profile leaves one fresh default profile.
    ASSERT_TRUE(s->RemoveProfile(first));
    StoreState st = s->State();
    ASSERT_EQ(st.Profiles.size(), 1u);
    EXPECT_NE(st.Profiles[0].ID, first);
    EXPECT_EQ(st.Profiles[0].Name, "默认服务");
    EXPECT_EQ(st.SelectedID, st.Profiles[0].ID);
    expectFileMatches(*s);

    const std::string added = s->AddProfile().first.ID;
    ASSERT_TRUE(s->SelectProfile(st.Profiles[0].ID));
    EXPECT_EQ(s->State().SelectedID, st.Profiles[0].ID);
    ASSERT_TRUE(s->SelectProfile(added));
    expectFileMatches(*s);
}

TEST_F(StoreTest, UnknownIDsLeaveTheFileAlone) {
    auto s = open();
    ASSERT_TRUE(s);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(file.c_str(), &a), 0);
    const StoreState before = s->State();
    // Selecting an unknown id succeeds without saving, and UpdateProfile returns success holding
    // an empty optional; the unchanged inode shows no write took place.
    ASSERT_TRUE(s->SelectProfile("nobody"));
    auto upd = s->UpdateProfile("nobody", named("x"));
    ASSERT_TRUE(upd);
    EXPECT_FALSE(*upd);
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // not rewritten
    EXPECT_EQ(s->State(), before);

    // Remove with an unknown ID still rewrites the same content.
    const std::string content = readAll(file);
    // Remove does not check whether the id exists, so it saves the same bytes to a new inode.
    ASSERT_TRUE(s->RemoveProfile("nobody"));
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(readAll(file), content);
}

TEST_F(StoreTest, UpdateProfile) {
    auto s = open();
    ASSERT_TRUE(s);
    const Profile original = s->State().Profiles[0];

    // An empty patch changes nothing but still saves and returns the profile.
    struct stat a {}, b {};
    ASSERT_EQ(::stat(file.c_str(), &a), 0);
    // An empty patch changes no field, but the save still happens, as the new inode shows.
    auto same = s->UpdateProfile(original.ID, ProfilePatch{});
    ASSERT_TRUE(same && *same);
    EXPECT_EQ(**same, original);
    ASSERT_EQ(::stat(file.c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);

    // Designated initializers must follow the order in which ProfilePatch declares its fields.
    ProfilePatch patch{.Name = "名 & <x>", .Host = "", .PortText = "80a81", .Scheme = "HTTPS",
                       .SkipTLSVerification = true};
    auto updated = s->UpdateProfile(original.ID, patch);
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ((*updated)->ID, original.ID);
    EXPECT_EQ((*updated)->Name, "名 & <x>");
    EXPECT_EQ((*updated)->Host, "");
    // Non-digit characters are dropped from the port text: "80a81" becomes "8081".
    EXPECT_EQ((*updated)->PortText, "8081");
    EXPECT_EQ(s->State().Profiles[0], **updated);
    expectFileMatches(*s);
    // The escaped forms of "名 & <x>" show the encoder escaping the name on disk.
    EXPECT_NE(readAll(file).find("\"名 \\u0026 \\u003cx\\u003e\""), std::string::npos);

    // The empty host is stored empty and becomes the default on the next load.
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->State().Profiles[0].Host, "127.0.0.1");
    EXPECT_EQ(reopened->State().Profiles[0].Name, "名 & <x>");
}

TEST_F(StoreTest, InvalidUTF8InMemoryIsWrittenAsValidJSON) {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string id = s->State().Profiles[0].ID;
    // An invalid byte in memory must not make the file unreadable on the next load.
    ASSERT_TRUE(s->UpdateProfile(id, named("a\xff" "b")));
    auto reopened = open();
    ASSERT_TRUE(reopened);
    // The invalid byte comes back as U+FFFD, and nothing is set aside.
    EXPECT_EQ(reopened->State().Profiles[0].Name, "a\uFFFD" "b");
    EXPECT_TRUE(others().empty());
}

TEST_F(StoreTest, DuplicateIDsFromAHandEditedFile) {
    writeAll(file, R"({"profiles":[{"id":"d","name":"one"},{"id":"x","name":"mid"},{"id":"d","name":"two"}],
                      "selectedId":"d"})");
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->State().Profiles.size(), 3u);
    // With duplicate ids, UpdateProfile changes only the first match.
    auto upd = s->UpdateProfile("d", named("changed"));
    ASSERT_TRUE(upd && *upd);
    EXPECT_EQ(s->State().Profiles[0].Name, "changed");
    EXPECT_EQ(s->State().Profiles[2].Name, "two");
    // RemoveProfile removes every match, and since "d" was selected, the selection moves to the
    // first remaining profile, "x".
    ASSERT_TRUE(s->RemoveProfile("d"));
    ASSERT_EQ(s->State().Profiles.size(), 1u);
    EXPECT_EQ(s->State().Profiles[0].ID, "x");
    EXPECT_EQ(s->State().SelectedID, "x");
}

TEST_F(StoreTest, AcceptLegalStoresAnyVersion) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AcceptLegal(1));
    // Each open() reloads the file in a separate store; the version can go down as well as up.
    EXPECT_EQ(open()->State().LegalAcknowledgementVersion, 1);
    ASSERT_TRUE(s->AcceptLegal(0));
    EXPECT_EQ(open()->State().LegalAcknowledgementVersion, 0);
}

// Readers and writers on many threads: every save writes a consistent state
// and the file ends equal to the final state.
TEST_F(StoreTest, ConcurrentOperations) {
    auto s = open();
    ASSERT_TRUE(s);
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread adds a profile, renames it, takes a snapshot, removes its profile in odd
        // rounds, and selects the snapshot's first profile. That is the original default profile,
        // which no thread removes.
        threads.emplace_back([&s, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto [p, err] = s->AddProfile();
                EXPECT_FALSE(err);
                EXPECT_TRUE(s->UpdateProfile(p.ID, named("t" + std::to_string(t))));
                const StoreState st = s->State();
                EXPECT_FALSE(st.Profiles.empty());
                if (i % 2) {
                    EXPECT_TRUE(s->RemoveProfile(p.ID));
                }
                EXPECT_TRUE(s->SelectProfile(st.Profiles.front().ID));
            }
        });
    }
    for (auto& t : threads) t.join();
    const StoreState st = s->State();
    // The default profile stays, and each thread keeps the profiles from its even rounds: 1 + 4 ×
    // (10 − 5) = 21.
    EXPECT_EQ(st.Profiles.size(), 1u + kThreads * (kRounds - kRounds / 2));
    expectFileMatches(*s);
    EXPECT_TRUE(others().empty());
    auto reopened = open();
    ASSERT_TRUE(reopened);
    // A fresh load equals the final memory state, so the last save to reach the file reflects the
    // final state.
    EXPECT_EQ(reopened->State(), st);
}

}  // namespace
}  // namespace kelvam
