// Shell services: the public-address gate, the website links, the document
// table, the copy limit and the real clipboard under the virtual display.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "cmd/kelvam/embedded.hpp"
#include "cmd/kelvam/shell.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

// Services that record what they were asked to do instead of doing it.
struct Recorder {
    // Each address passed to the opener, in call order; tests compare the whole vector, so it pins
    // both how many opens happened and which addresses they were.
    std::vector<std::string> opened;
    std::vector<std::string> copied;
    // Both services capture this recorder by pointer, so the recorder must outlive the returned
    // ShellServices. Both always succeed, so any refusal a test sees comes from the function under
    // test and not from the services.
    ShellServices services() {
        return ShellServices{
            [this](const std::string& a) -> Result<> { opened.push_back(a); return {}; },
            [this](const std::string& t) -> Result<> { copied.push_back(t); return {}; },
        };
    }
};

// The one refusal text for every rejected address. The quick-tunnel domain is joined in by string
// literal concatenation, so it must be a string literal macro.
const std::string kRefusal = "只允许打开FenlorKelvam生成的 " KELVAM_QUICK_TUNNEL_DOMAIN " 地址";

TEST(ShellServices, PublicAddressGate) {
    const std::string domain = KELVAM_QUICK_TUNNEL_DOMAIN;
    struct Case {
        std::string address;
        bool opened;
    };
    // Only https on a subdomain of the domain passes, with or without path and query. Plain http,
    // another host, the domain used as the first label of a foreign host, the file and javascript
    // schemes and the empty string are all refused.
    const Case cases[] = {
        {"https://induction-requiring-pointing-bay." + domain, true},
        {"https://induction-requiring-pointing-bay." + domain + "/path?q=1", true},
        {"http://induction-requiring-pointing-bay." + domain, false},
        {"https://example.com", false},
        {"https://" + domain + ".evil.example", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    // A fresh recorder per case, so an open from one case cannot count toward another.
    for (const Case& c : cases) {
        Recorder recorder;
        auto outcome = openPublicURL(recorder.services(), c.address);
        if (c.opened) {
            EXPECT_TRUE(outcome) << c.address;
            EXPECT_EQ(recorder.opened, std::vector<std::string>{c.address});
        } else {
            // ASSERT rather than EXPECT, so error() is never read from an outcome that succeeded.
            ASSERT_FALSE(outcome) << c.address;
            EXPECT_EQ(outcome.error().message, kRefusal);
            EXPECT_TRUE(recorder.opened.empty()) << c.address;
        }
    }
}

TEST(ShellServices, WebsiteLinksDifferOnlyInTheirQuery) {
    Recorder recorder;
    // Both links go to one recorder, so the expected vector also fixes their order: the official
    // site first, then the service-contact link with its extra utm_content.
    ASSERT_TRUE(openWebsite(recorder.services()));
    ASSERT_TRUE(openServiceWebsite(recorder.services()));
    const std::string base = "https://" KELVAM_WEBSITE_HOST "/?";
    EXPECT_EQ(recorder.opened, (std::vector<std::string>{
                                   base + "utm_source=fenlor_kelvam&utm_medium=desktop_app&utm_campaign=official_website",
                                   base + "utm_source=fenlor_kelvam&utm_medium=desktop_app&utm_campaign=service_contact"
                                          "&utm_content=sidebar_card"}));
}

TEST(ShellServices, OpenerErrorPassesThrough) {
    // The copier is left null, so this test also requires that openWebsite never calls it. The
    // opener's failure message must reach the caller unchanged.
    ShellServices failing{[](const std::string&) -> Result<> { return Fail("系统无法打开该链接（代码 1）"); },
                          nullptr};
    auto outcome = openWebsite(failing);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "系统无法打开该链接（代码 1）");
}

TEST(ShellServices, DocumentTable) {
    // Each allowed name must read back exactly what the embedded store holds under docs/, so
    // readDocument adds that folder itself.
    for (const char* name : {"TERMS_OF_USE.md", "PRIVACY.md", "THIRD_PARTY_NOTICES.md", "PUBLIC_RELEASE_GUIDE.md"}) {
        auto text = readDocument(name);
        auto file = ReadEmbeddedFile(std::string("docs/") + name);
        if (!file) {
            // Until the document lands, the read's own error comes through.
            ASSERT_FALSE(text) << name;
            EXPECT_EQ(text.error().message, file.error().message);
            continue;
        }
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(*text, *file);
    }
    // Lookup is by exact name. A different case, an already prefixed path, a traversal, a trailing
    // space and the empty name all get the same refusal, never the embedded store's own error.
    for (const char* name : {"privacy.md", "docs/PRIVACY.md", "WINDOWS_ACCEPTANCE_TEST.md", "../src/index.html",
                             "src/index.html", "PRIVACY.md ", ""}) {
        auto text = readDocument(name);
        ASSERT_FALSE(text) << name;
        EXPECT_EQ(text.error().message, "不允许读取该文档") << name;
    }
}

// The limit is 2048 code points, not bytes. 2047 'a' plus a 4-byte emoji is 2048 code points (2051
// bytes) and is copied whole. 2048 'a' plus the emoji drops the emoji entirely instead of cutting
// it. 3000 three-byte Han characters keep 2048 of them, 6144 bytes.
TEST(ShellServices, CopyLimitCountsCodePoints) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, outside the BMP
    const std::string han = "\xE4\xB8\xAD";        // U+4E2D
    struct Case {
        std::string text;
        std::string copied;
    };
    const Case cases[] = {
        {std::string(2048, 'a'), std::string(2048, 'a')},
        {std::string(2049, 'a'), std::string(2048, 'a')},
        {std::string(2047, 'a') + emoji, std::string(2047, 'a') + emoji},
        {std::string(2047, 'a') + emoji + "b", std::string(2047, 'a') + emoji},
        {std::string(2048, 'a') + emoji, std::string(2048, 'a')},
        {[&] { std::string s; for (int i = 0; i < 3000; ++i) s += han; return s; }(),
         [&] { std::string s; for (int i = 0; i < 2048; ++i) s += han; return s; }()},
        {"", ""},
    };
    // Every case must succeed and copy exactly once, even the empty text.
    for (const Case& c : cases) {
        Recorder recorder;
        ASSERT_TRUE(copyLimitedText(recorder.services(), c.text));
        ASSERT_EQ(recorder.copied.size(), 1u);
        EXPECT_EQ(recorder.copied[0], c.copied) << c.text.size();
    }
    // A stray byte counts as one and is never split from its neighbours.
    EXPECT_EQ(FirstCodePoints("\xE4\xB8" "ab", 2), "\xE4\xB8");
    // An emoji after the first code point is dropped whole; none of its four bytes remain.
    EXPECT_EQ(FirstCodePoints("a" + emoji, 1), "a");
}

// The real clipboard, read back by another process the way another program
// would; this process serves the selection meanwhile.
std::optional<std::string> readClipboardFromOutside() {
    // Run directly, without a shell, from the reader's build-time path; only its standard output
    // is captured.
    gchar* argv[] = {const_cast<gchar*>(KELVAM_CLIPBOARD_READER), nullptr};
    GPid pid = 0;
    gint out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit status for the child watch below to collect.
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  nullptr, &out, nullptr, &error)) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return std::nullopt;
    }
    int status = -1;
    bool exited = false;
    // The callback runs only when the default main context is iterated. This process must also
    // keep serving the clipboard selection while the reader asks for it, so the wait has to let
    // that context run.
    g_child_watch_add(pid, [](GPid, gint s, gpointer data) {
        auto* state = static_cast<std::pair<int*, bool*>*>(data);
        *state->first = s;
        *state->second = true;
    }, new std::pair<int*, bool*>(&status, &exited));
    // Leaked pair is tiny and per call; the watch outlives nothing here.
    const bool done = testing::WaitFor([&] { return exited; }, std::chrono::seconds(20), true);
    // Gathers everything the reader wrote, 4096 bytes at a time, until end of file.
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out);
    g_spawn_close_pid(pid);
    // A timeout, a death by signal or a non-zero exit gives nullopt, so a caller comparing against
    // a text sees a mismatch rather than partial output.
    if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

TEST(SystemClipboard, CopiedTextIsReadBackByAnotherProgram) {
    ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
    const ShellServices shell = SystemShell();
    // Han text, ASCII and a four-byte emoji, so the round trip checks that UTF-8 crosses the
    // selection unchanged.
    const std::string text = "公网地址 https://a-b.trycloudflare.com \xF0\x9F\x98\x80";
    ASSERT_TRUE(shell.copyText(text));
    EXPECT_EQ(readClipboardFromOutside(), text);

    // The limit applies on the way in, through the bridge's service.
    std::string longText;
    // 2100 emoji of four bytes each, 8400 bytes. The cut keeps 2048 code points, 8192 bytes.
    for (int i = 0; i < 2100; ++i) longText += "\xF0\x9F\x98\x80";
    ASSERT_TRUE(copyLimitedText(shell, longText));
    auto back = readClipboardFromOutside();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2048u * 4);

    // The empty text is a valid copy and reads back as empty, not as a failure.
    ASSERT_TRUE(shell.copyText(""));
    EXPECT_EQ(readClipboardFromOutside(), std::string());

    // A text with U+0000 is refused and what was there stays. (One test, as
    // the clipboard is shared by every test on the display.)
    ASSERT_TRUE(shell.copyText("before"));
    // The explicit length keeps the NUL inside the string. After the refusal the reader must still
    // see "before".
    auto outcome = copyLimitedText(shell, std::string("a\0b", 3));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "invalid argument");
    EXPECT_EQ(readClipboardFromOutside(), "before");
}

TEST(SystemOpener, FailureCarriesTheSystemCode) {
    ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
    const ShellServices shell = SystemShell();
    // A scheme nothing handles: the system refuses, nothing is started.
    auto outcome = shell.openExternal("kelvam-no-such-scheme:whatever");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message.rfind("系统无法打开该链接（代码 ", 0), 0u) << outcome.error().message;
    EXPECT_EQ(outcome.error().message.substr(outcome.error().message.size() - 3), "）");

    // Length 11 keeps the NUL inside; the opener refuses it with the same message as the copier.
    auto nul = shell.openExternal(std::string("https://x\0y", 11));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "invalid argument");
}

}  // namespace
}  // namespace kelvam
