// serve.conf: the pages the service answers, from the system's file and then
// the user's, each origin checked as --allow-origin checks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/ServeConfig.h"
#include "support/TempDir.h"

namespace cardreader::cli {
namespace {

// Returns the ServeConfigError's message, or "<accepted>" if parse returns; an exception of any
// other type is not caught and fails the test.
std::string Refusal(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const ServeConfigError& error) {
        return error.what();
    }
    return "<accepted>";
}

TEST(ServeConfig, EachLineIsAnOriginACommentOrBlank) {
    const struct {
        const char* label;
        const char* text;
        std::vector<std::string> origins;
        const char* refusal;  // nullptr: accepted
    } rows[] = {
        {"empty", "", {}, nullptr},
        {"comments and blanks",
         "# the front desk\n\n   \t\nhttps://desk.example\n  # indented comment\n\thttp://127.0.0.1:3000  \r\n",
         {"https://desk.example", "http://127.0.0.1:3000"}, nullptr},
        {"no newline at the end", "https://desk.example", {"https://desk.example"}, nullptr},
        {"a bad origin names its line", "# pages\nhttps://desk.example\n\nhttps://desk.example/app\n", {},
         "/etc/x.conf:4: 'https://desk.example/app' is not an origin of the form https://host[:port] with a host name "
         "or address and nothing after it"},
        {"upper case, as --allow-origin refuses it", "https://Desk.example\n", {},
         "/etc/x.conf:1: 'https://Desk.example' has upper-case letters; a browser sends the host in lower case"},
        {"a comment after an origin is not one", "https://desk.example # front\n", {},
         "/etc/x.conf:1: 'https://desk.example # front' is not an origin of the form https://host[:port] with a host "
         "name or address and nothing after it"},
        {"two origins on a line", "https://a.example https://b.example\n", {},
         "/etc/x.conf:1: 'https://a.example https://b.example' is not an origin of the form https://host[:port] with a "
         "host name or address and nothing after it"},
        {"a default port", "http://desk.example:80\n", {},
         "/etc/x.conf:1: 'http://desk.example:80' names the default port, which a browser leaves out: use "
         "'http://desk.example'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> origins;
        // origins is assigned only when the parse returns, so on a refusal it stays empty, and
        // only accepted rows compare it.
        const std::string refusal = Refusal([&] { origins = ParseServeConfig(row.text, "/etc/x.conf"); });
        EXPECT_EQ(refusal, row.refusal ? row.refusal : "<accepted>");
        if (!row.refusal) {
            EXPECT_EQ(origins, row.origins);
        }
    }
}

TEST(ServeConfig, TheSystemsFileThenTheUsersMerged) {
    test::TempDir dir;
    // dir() ends in a separator, so names are joined to it directly.
    const std::string system = dir.dir() + "system.conf", user = dir.dir() + "user.conf";
    std::ofstream(system) << "https://desk.example\nhttp://localhost:8080\n";
    std::ofstream(user) << "# mine\nhttp://localhost:8080\nhttps://mine.example\n";
    EXPECT_EQ(ReadServeConfig({system, user}),
              (std::vector<std::string>{"https://desk.example", "http://localhost:8080", "https://mine.example"}));
    // Either may be missing.
    EXPECT_EQ(ReadServeConfig({dir.dir() + "none.conf", user}),
              (std::vector<std::string>{"http://localhost:8080", "https://mine.example"}));
    // A missing file is skipped rather than refused, so a list of missing files gives no origins.
    EXPECT_TRUE(ReadServeConfig({dir.dir() + "none.conf"}).empty());
    // A bad line in the second names the second.
    std::ofstream(user, std::ios::app) << "desk\n";
    EXPECT_EQ(Refusal([&] { ReadServeConfig({system, user}); }),
              user + ":4: 'desk' is not an origin of the form http[s]://host[:port]");
}

TEST(ServeConfig, AFileThatCannotBeReadIsAnError) {
    test::TempDir dir;
    const std::string directory = dir.dir() + "serve.conf";
    std::filesystem::create_directory(directory);
    EXPECT_EQ(Refusal([&] { ReadServeConfig({directory}); }), "cannot read " + directory + ": Is a directory");
    const std::string big = dir.dir() + "big.conf";
    // The file is 1048577 bytes, one over 1 << 20. It is all '#', which would be comment lines, so
    // the refusal comes from the size alone.
    std::ofstream(big) << std::string((1 << 20) + 1, '#');
    EXPECT_EQ(Refusal([&] { ReadServeConfig({big}); }), "cannot read " + big + ": File too large");
    // A path through a file is not a missing file: something is in the way.
    const std::string file = dir.dir() + "cardreader";
    std::ofstream(file) << "https://desk.example\n";
    const std::string inFile = file + "/serve.conf";
    // Reading through a regular file fails with ENOTDIR, and that is reported as an error instead
    // of being skipped like a missing file.
    EXPECT_EQ(Refusal([&] { ReadServeConfig({inFile}); }), "cannot read " + inFile + ": Not a directory");
}

// XDG_CONFIG_HOME is used only when it is set to an absolute path; empty or relative falls back to
// HOME/.config, and with neither variable only the system file is listed. The system file is
// always first.
TEST(ServeConfig, TheUsersFileFollowsTheBaseDirectoryRules) {
    const struct {
        std::map<std::string, std::string> env;
        std::vector<std::string> files;
    } rows[] = {
        {{{"XDG_CONFIG_HOME", "/home/clerk/cfg"}, {"HOME", "/home/clerk"}},
         {"/etc/cardreader/serve.conf", "/home/clerk/cfg/cardreader/serve.conf"}},
        {{{"HOME", "/home/clerk"}}, {"/etc/cardreader/serve.conf", "/home/clerk/.config/cardreader/serve.conf"}},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/clerk"}},
         {"/etc/cardreader/serve.conf", "/home/clerk/.config/cardreader/serve.conf"}},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/clerk"}},
         {"/etc/cardreader/serve.conf", "/home/clerk/.config/cardreader/serve.conf"}},
        {{}, {"/etc/cardreader/serve.conf"}},
    };
    for (const auto& row : rows) EXPECT_EQ(ServeConfigFiles(row.env), row.files);
}

// The drop-ins: only *.conf, no hidden file, in their names' byte order
// (so "10-" before "9-" and upper case before lower, as systemd orders its own).
TEST(ServeConfig, DropInsAreTheConfFilesInNameOrder) {
    // Only four names qualify. .hidden.conf and .conf start with a dot, notes.txt and the ~ backup
    // do not end in .conf, and sub.conf.d ends in .d. In byte order '1' (0x31) < '2' < '9' < 'A'
    // (0x41), which puts 10- first and A-upper last.
    test::TempDir dir;
    for (const char* name : {"20-branch.conf", "10-desk.conf", "9-late.conf", "A-upper.conf", ".hidden.conf",
                             "notes.txt", "10-desk.conf~", ".conf", "sub.conf.d"})
        std::ofstream(dir.path() / name) << "https://desk.example\n";
    const std::string d = dir.dir();
    // The trailing separator is dropped from the argument, yet the results still have exactly one,
    // so the function adds it when joining names.
    EXPECT_EQ(ServeConfigDropIns(d.substr(0, d.size() - 1)),
              (std::vector<std::string>{d + "10-desk.conf", d + "20-branch.conf", d + "9-late.conf", d + "A-upper.conf"}));
    // A missing drop-in directory gives an empty list, but a regular file in its place is refused.
    EXPECT_EQ(ServeConfigDropIns(d + "none"), std::vector<std::string>{});
    std::ofstream(dir.path() / "file") << "";
    EXPECT_EQ(Refusal([&] { ServeConfigDropIns(d + "file"); }), "cannot read " + d + "file: Not a directory");
}

}  // namespace
}  // namespace cardreader::cli
