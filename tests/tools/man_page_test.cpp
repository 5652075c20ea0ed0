// The man page renders without a warning and tells what --help tells:
// every option of every command, with the default --help shows, and the
// exit statuses.
#include <regex>
#include <set>

#include "tool_process.h"

namespace tooltest {
namespace {

// Takes the tool's own help output as the reference and searches the page, rendered as plain text,
// for each option and default found there. An option added to the tool therefore fails here until
// the page describes it, while one that stands only in the page goes unnoticed. Each test skips
// itself when the tool or the program that renders the page is missing.
const fs::path kManPage = fs::path(QELRTP_SOURCE_DIR) / "docs" / "qelrtp.1";

bool present(const std::string &command) { return std::system(("command -v " + command + " > /dev/null").c_str()) == 0; }

TEST(ManPage, RendersWithoutWarnings) {
    QELRTP_REQUIRE_TOOL();
    if (!present("groff")) GTEST_SKIP() << "groff is not installed";
    ScratchDir dir;
    const Outcome rendered = run({"groff", "-man", "-Tutf8", "-ww", "-z", kManPage.string()}, dir.path(), "groff", 20);
    EXPECT_EQ(rendered.status, 0) << describe(rendered);
    // groff can print warnings and still exit with 0, so the status alone would not catch them.
    EXPECT_TRUE(rendered.err.empty()) << rendered.err;
}

TEST(ManPage, DocumentsEveryOptionWithItsDefaultAndTheExitStatuses) {
    QELRTP_REQUIRE_TOOL();
    if (!present("man")) GTEST_SKIP() << "man is not installed";
    ScratchDir dir;
    // Wide enough that no line is wrapped or hyphenated.
    const Outcome page = run({"man", "-l", kManPage.string()}, dir.path(), "man", 20, {"MANWIDTH=1000"});
    ASSERT_EQ(page.status, 0) << describe(page);
    std::string text = page.out;
    // U+2010 is three bytes in UTF-8, hence the 3. Left in place, a rendered hyphen would keep
    // option names from matching.
    for (size_t at = text.find("\u2010"); at != std::string::npos; at = text.find("\u2010")) text.replace(at, 3, "-");

    for (const std::string command : {"send", "recv", "demo"}) {
        SCOPED_TRACE(command);
        const Outcome help = run({QELRTP_TOOL, command, "--help"}, dir.path(), "help-" + command, 10);
        ASSERT_EQ(help.status, 0) << describe(help);
        ASSERT_NE(text.find("\n   " + command), std::string::npos) << "no section for the command";
        // "  --ptime UINT:INT in [10 - 60]=20": the option and what --help gives as its default.
        const std::regex option(R"(^\s+(--[a-z-]+)[^=\n]*(=(\S+))?)");
        int options = 0;
        for (const std::string &line : lines(help.out)) {
            std::smatch found;
            // In the sample line group 1 is --ptime and group 3 is 20; without an equals sign
            // group 3 stays unmatched and no default is looked for.
            if (!std::regex_search(line, found, option) || found[1] == "--help") continue;
            options++;
            EXPECT_NE(text.find("       " + found[1].str()), std::string::npos) << found[1] << " is not described";
            if (found[3].matched) {
                EXPECT_NE(text.find("Default: " + found[3].str()), std::string::npos)
                    << found[1] << ": the default " << found[3] << " is not given";
            }
        }
        // Were the help layout to change so that the pattern matched nothing, the checks above
        // would pass unseen.
        EXPECT_GT(options, 0) << help.out;
    }
    const size_t exitSection = text.find("\nEXIT STATUS\n");
    ASSERT_NE(exitSection, std::string::npos);
    // Searching from the heading on keeps numbers in earlier sections from counting.
    for (const std::string status : {"0", "1", "2", "3", "4", "5"})
        EXPECT_NE(text.find("\n       " + status + " ", exitSection), std::string::npos) << "exit status " << status;
}

}  // namespace
}  // namespace tooltest
