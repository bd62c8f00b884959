// Page assembly: the replacement rules on the real page files and on small
// skeletons that show first-versus-every occurrence.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>

#include "cmd/kelvam/embedded.hpp"
#include "cmd/kelvam/page.hpp"
#include "host_test_support.hpp"

namespace kelvam {
namespace {

// Counts non-overlapping matches because the search resumes after each whole match: "aa" occurs
// twice in "aaaaa".
std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Decodes with GLib rather than the code under test, so the round trip checks Base64Encode against
// an independent decoder; the GLib buffer is copied into a string and then freed.
std::string decodeBase64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

// The data addresses in the page, in order of appearance, decoded.
std::vector<std::string> dataImages(const std::string& page) {
    // Each address is taken as the run of base64 alphabet characters after this prefix; if that
    // run reaches the end of the page, end is npos and substr takes the rest.
    static constexpr std::string_view prefix = "data:image/png;base64,";
    std::vector<std::string> images;
    for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
        const std::size_t start = at + prefix.size();
        const std::size_t end = page.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", start);
        images.push_back(page.substr(start, end - start));
    }
    return images;
}

TEST(Base64, MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    // Padding follows the input length modulo 3: one leftover byte gives two '=' ("f" to "Zg=="),
    // two give one ("fo" to "Zm8="); bytes above 0x7f must reach the top of the alphabet, where
    // '/' is index 63.
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
    // Long input: no line breaks anywhere.
    const std::string big(100000, '\x5a');
    const std::string encoded = Base64Encode(big);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(decodeBase64(encoded), big);
}

TEST(AssembledPage, RealPageIsSelfContained) {
    auto page = assembledPage();
    ASSERT_TRUE(page) << page.error().message;
    auto skeleton = ReadEmbeddedFile("src/index.html");
    auto renderer = ReadEmbeddedFile("src/renderer.js");
    ASSERT_TRUE(skeleton && renderer);

    // Nothing relative to the assets folder, no stylesheet link, no renderer element and no
    // development policy may remain in the assembled page.
    EXPECT_EQ(page->find("../assets/"), std::string::npos);
    EXPECT_EQ(page->find(kStylesheetLink), std::string::npos);
    EXPECT_EQ(page->find(kRendererElement), std::string::npos);
    EXPECT_EQ(page->find(kDevelopmentPolicy), std::string::npos);
    // Equal counts show that every development policy was replaced, not only the first.
    EXPECT_EQ(countOf(*page, kLoadedPagePolicy), countOf(*skeleton, kDevelopmentPolicy));
    EXPECT_GE(countOf(*page, kLoadedPagePolicy), 1u);

    // The renderer stands unchanged right after the bridge script, in one
    // script element that opens with a line break.
    const std::string inlineScript = "<script>\n" + BridgeScript() + *renderer + "</script>";
    // The bridge script must come directly before the renderer text, with nothing between them.
    EXPECT_NE(page->find(inlineScript), std::string::npos);

    // Assembly is pure.
    auto again = assembledPage();
    ASSERT_TRUE(again);
    EXPECT_EQ(*page, *again);
}

TEST(AssembledPage, ImagesRoundTripByteForByte) {
    auto page = assembledPage();
    ASSERT_TRUE(page);
    // The PNG files are read from the source tree so the decoded data addresses can be compared
    // byte for byte.
    const std::string appPng = testing::ReadFile(KELVAM_SOURCE_DIR "/native/cmd/kelvam/assets/app.png");
    const std::string logoPng =
        testing::ReadFile(KELVAM_SOURCE_DIR "/native/cmd/kelvam/assets/product-logo.png");
    ASSERT_FALSE(appPng.empty());
    ASSERT_FALSE(logoPng.empty());
    auto skeleton = ReadEmbeddedFile("src/index.html");
    const std::size_t appRefs = countOf(*skeleton, kAppImageRef);
    const std::size_t logoRefs = countOf(*skeleton, kProductLogoRef);
    ASSERT_GE(appRefs, 1u);
    // At least two logo references are required, so the test can tell replacing every image
    // reference from replacing only the first.
    ASSERT_GE(logoRefs, 2u);

    std::size_t appSeen = 0, logoSeen = 0;
    for (const std::string& encoded : dataImages(*page)) {
        const std::string bytes = decodeBase64(encoded);
        // Each address must decode to exactly one of the two images, and the counts must match the
        // skeleton's references, so each reference became exactly one data address.
        if (bytes == appPng) ++appSeen;
        else if (bytes == logoPng) ++logoSeen;
        else ADD_FAILURE() << "a data address that is neither image";
    }
    EXPECT_EQ(appSeen, appRefs);
    EXPECT_EQ(logoSeen, logoRefs);
}

// Serves page files from memory and records each requested name in order, so tests can check the
// order of reads and where a failure stopped; std::less<> lets the map be searched with a
// string_view.
class FakeFiles {
public:
    std::map<std::string, std::string, std::less<>> files{
        {"src/index.html", ""},
        {"src/styles.css", "body{background:url(\"../assets/app.png\")}"},
        {"src/renderer.js", "const a = '../assets/app.png'; // ../assets/product-logo.png\n"},
        {"assets/app.png", "APP"},
        {"assets/product-logo.png", "LOGO!"},
    };
    std::vector<std::string> reads;

    // The reader captures this, so the FakeFiles object must outlive every call made through it.
    PageFileReader reader() {
        return [this](std::string_view name) -> Result<std::string> {
            reads.emplace_back(name);
            auto found = files.find(name);
            if (found == files.end()) return Fail("open " + std::string(name) + ": file does not exist");
            return found->second;
        };
    }
};

TEST(AssemblePage, FirstAndEveryOccurrenceRules) {
    FakeFiles fake;
    const std::string policy(kDevelopmentPolicy);
    // Two of each construct, so the expected page shows which rules apply to the first occurrence
    // and which to every occurrence.
    fake.files["src/index.html"] =
        "<meta content=\"" + policy + "\"><meta content=\"" + policy + "\">" +
        "<link rel=\"stylesheet\" href=\"styles.css\"><link rel=\"stylesheet\" href=\"styles.css\">" +
        "<img src=\"../assets/product-logo.png\"><img src=\"../assets/app.png\">" +
        "<img src=\"../assets/product-logo.png\">" +
        "<script src=\"renderer.js\"></script><script src=\"renderer.js\"></script>";
    auto page = AssemblePage(fake.reader());
    ASSERT_TRUE(page) << page.error().message;

    const std::string app = "data:image/png;base64," + Base64Encode("APP");
    const std::string logo = "data:image/png;base64," + Base64Encode("LOGO!");
    const std::string css = "<style>body{background:url(\"" + app + "\")}</style>";
    const std::string js = "<script>\n" + BridgeScript() + fake.files["src/renderer.js"] + "</script>";
    const std::string loaded(kLoadedPagePolicy);
    // Both policies and all three images are replaced, but only the first stylesheet link and the
    // first renderer element are inlined; the stylesheet's asset path becomes a data address,
    // while the renderer text keeps its asset paths unchanged.
    const std::string expected =
        "<meta content=\"" + loaded + "\"><meta content=\"" + loaded + "\">" + css +
        "<link rel=\"stylesheet\" href=\"styles.css\">" + "<img src=\"" + logo + "\"><img src=\"" + app + "\">" +
        "<img src=\"" + logo + "\">" + js + "<script src=\"renderer.js\"></script>";
    EXPECT_EQ(*page, expected);
    // The files are read in a fixed order, app.png before product-logo.png, even though the
    // skeleton names the logo first.
    EXPECT_EQ(fake.reads, (std::vector<std::string>{"src/index.html", "src/styles.css", "src/renderer.js",
                                                    "assets/app.png", "assets/product-logo.png"}));
}

TEST(AssemblePage, MissingTextsChangeNothing) {
    FakeFiles fake;
    fake.files["src/index.html"] = "<p>no references at all</p>";
    auto page = AssemblePage(fake.reader());
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, "<p>no references at all</p>");
}

TEST(AssemblePage, FirstFailingReadEndsAssembly) {
    // The skeleton references nothing, yet a missing renderer or logo still fails, so every file
    // is read whatever the skeleton contains; the failing name being the last read shows that
    // assembly stops there.
    for (const char* missing : {"src/index.html", "src/renderer.js", "assets/product-logo.png"}) {
        FakeFiles fake;
        fake.files["src/index.html"] = "<p></p>";
        fake.files.erase(missing);
        auto page = AssemblePage(fake.reader());
        ASSERT_FALSE(page) << missing;
        EXPECT_EQ(page.error().message, "open " + std::string(missing) + ": file does not exist");
        EXPECT_EQ(fake.reads.back(), missing);
    }
}

TEST(BridgeScript, LayoutAndMemberOrder) {
    const std::string script = BridgeScript();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < script.size();) {
        const std::size_t end = script.find('\n', start);
        // A final fragment without a line break fails here instead of being kept as a line.
        ASSERT_NE(end, std::string::npos) << "every line ends with a line break";
        lines.push_back(script.substr(start, end - start));
        start = end + 1;
    }
    // Two bridge lines, the opening line, nineteen one-line members, four lines for onStateChanged
    // and the closing line make 27.
    ASSERT_EQ(lines.size(), 2u + 1u + 19u + 4u + 1u);
    EXPECT_EQ(lines[0], "window.__kelvamStateCallback = null;");
    EXPECT_EQ(lines[1].rfind("window.__kelvamReceiveState = ", 0), 0u);
    EXPECT_EQ(lines[1].back(), ';');
    EXPECT_EQ(lines[2], "window.kelVam = {");
    EXPECT_EQ(lines.back(), "};");

    const std::vector<std::pair<std::string, std::string>> members = {
        {"getState", "nativeGetState()"},
        {"onStateChanged", ""},
        {"selectProfile", "nativeSelectProfile(id)"},
        {"addProfile", "nativeAddProfile()"},
        {"updateProfile", "nativeUpdateProfile(id, patch)"},
        {"removeProfile", "nativeRemoveProfile(id)"},
        {"startTunnel", "nativeStartTunnel(id)"},
        {"stopTunnel", "nativeStopTunnel(id)"},
        {"startAll", "nativeStartAll()"},
        {"stopAll", "nativeStopAll()"},
        {"refreshHealth", "nativeRefreshHealth(id)"},
        {"clearActivity", "nativeClearActivity(id)"},
        {"acceptLegal", "nativeAcceptLegal()"},
        {"getLegalVersion", "nativeGetLegalVersion()"},
        {"openWebsite", "nativeOpenWebsite()"},
        {"openServiceContactWebsite", "nativeOpenServiceWebsite()"},
        {"openPublicUrl", "nativeOpenPublicURL(url)"},
        {"copyText", "nativeCopyText(text)"},
        {"readDocument", "nativeReadDocument(name)"},
        {"quit", "nativeQuit()"},
    };
    // Members start at index 3, after the two bridge lines and the opening "window.kelVam = {".
    std::size_t line = 3;
    for (const auto& [member, call] : members) {
        ASSERT_LT(line, lines.size() - 1);
        const std::string& text = lines[line];
        EXPECT_EQ(text.rfind("  " + member + ": (", 0), 0u) << text;
        // onStateChanged is the one member spread over four lines: the opening, an indented line,
        // a return line and "  },", so the cursor moves on by four.
        if (member == "onStateChanged") {
            EXPECT_EQ(lines[line + 1].rfind("    ", 0), 0u);
            EXPECT_EQ(lines[line + 2].rfind("    return ", 0), 0u);
            EXPECT_EQ(lines[line + 3], "  },");
            line += 4;
            continue;
        }
        EXPECT_NE(text.find("=> " + call), std::string::npos) << text;
        // Every one-line member ends with a comma except quit, the last, which ends with the
        // closing parenthesis of its call.
        EXPECT_EQ(text.back(), member == "quit" ? ')' : ',') << text;
        ++line;
    }
}

}  // namespace
}  // namespace kelvam
