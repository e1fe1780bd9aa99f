// policy.conf: its keys and values, its faults by file and line, and the
// rule that the user's file may only make the administrator's stricter.
#include "reading/Policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "reading/ConfigFile.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

using test::TempDir;

// Runs the parse and returns the ConfigError's message, or "<accepted>" when nothing was thrown;
// any other exception type is not caught here and reaches the test.
std::string Refusal(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const ConfigError& error) {
        return error.message();
    }
    return "<accepted>";
}

// Every key as the file writes it, then the file each came from.
std::string Shown(const Policy& p) {
    // A setting whose file is empty came from the built-in value, so it is shown as "default"
    // rather than as an empty name.
    const auto from = [](const std::string& file) { return file.empty() ? std::string("default") : file; };
    // Keys always come out in this order as "key=value@file" joined by single spaces, which is the
    // form ExpectParts searches for; an unset copy-purpose appears as "-".
    return "keep-photos=" + PhotoKeepingText(p.keepPhotos.value) + "@" + from(p.keepPhotos.file) +
           " audit=" + std::string(OnOffText(p.audit.value)) + "@" + from(p.audit.file) +
           " copies=" + std::string(YesNoText(p.copies.value)) + "@" + from(p.copies.file) +
           " copy-purpose=" + p.copyPurpose.value.value_or("-") + "@" + from(p.copyPurpose.file) +
           " user-pages=" + std::string(YesNoText(p.userPages.value)) + "@" + from(p.userPages.file);
}

// Each space-separated "key=value@file" of parts is in shown.
void ExpectParts(const std::string& shown, std::string_view parts) {
    // Splits parts on spaces and checks each piece as a substring, so a row names only the keys it
    // cares about and the order of the pieces does not matter.
    std::size_t start = 0;
    while (start < parts.size()) {
        // find returns npos after the last piece, and min clamps that to the end, so the final
        // piece is taken whole; start then steps past the space, or past the end to stop the loop.
        const std::size_t end = std::min(parts.find(' ', start), parts.size());
        EXPECT_THAT(shown, testing::HasSubstr(std::string(parts.substr(start, end - start))));
        start = end + 1;
    }
}

// Rewrites every occurrence of the system path to "S" and the user path to "U", so expected texts
// do not depend on where the temporary directory was made.
std::string Marked(std::string text, const std::string& system, const std::string& user) {
    for (const auto& [path, mark] : {std::pair{system, "S"}, std::pair{user, "U"}})
        for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), mark);
    return text;
}

// Neither file exists, so every key keeps its built-in value with no file, and nothing is reported
// as ignored.
TEST(Policy, WithoutAFileEveryKeyKeepsTheToolsBehaviour) {
    TempDir dir;
    const LoadedPolicy loaded = ReadPolicy({dir.dir() + "none.conf", dir.dir() + "neither.conf"});
    EXPECT_EQ(Shown(loaded.policy),
              "keep-photos=forever@default audit=off@default copies=no@default copy-purpose=-@default "
              "user-pages=yes@default");
    EXPECT_TRUE(loaded.ignored.empty());
}

// Each row holds either the expected "key=value@file" pieces or, when the text is refused, the
// exact message, whose line number counts blank and comment lines too (three lines in
// "\n\nkeep-photos").
TEST(Policy, EachValueAndEachFaultByItsLine) {
    const struct {
        const char* text;
        // For example, "48h" is shown as "2d", while "12h" stays in hours; a '#' after a value is
        // kept as part of the value, not stripped.
        const char* shownOrRefusal;
    } rows[] = {
        {"keep-photos = 30d\n", "keep-photos=30d@S"},
        {"keep-photos=12h", "keep-photos=12h@S"},
        {"keep-photos = 48h", "keep-photos=2d@S"},
        {"  keep-photos\t=  none  \r\n", "keep-photos=none@S"},
        {"# kept for a month\nkeep-photos = forever # not a comment\n",
         "/p.conf:2: 'forever # not a comment' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = 0d", "/p.conf:1: '0d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = -3d", "/p.conf:1: '-3d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = +3d", "/p.conf:1: '+3d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = 3 d", "/p.conf:1: '3 d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = 30", "/p.conf:1: '30' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = 99999999999999999999d",
         "/p.conf:1: '99999999999999999999d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"keep-photos = 3661d", "/p.conf:1: '3661d' is not a value of keep-photos (forever, <N>d, <N>h or none)"},
        {"audit = on", "audit=on@S"},
        {"audit = yes", "/p.conf:1: 'yes' is not a value of audit (off or on)"},
        {"copies = yes\ncopy-purpose = 入住登记", "copies=yes@S copy-purpose=入住登记@S"},
        {"copy-purpose =", "/p.conf:1: '' is not a value of copy-purpose (a text)"},
        {"user-pages = no", "user-pages=no@S"},
        {"user-pages = off", "/p.conf:1: 'off' is not a value of user-pages (no or yes)"},
        {"\n\nkeep-photos", "/p.conf:3: 'keep-photos' is not of the form key = value"},
        {"= 30d", "/p.conf:1: '= 30d' is not of the form key = value"},
        {"audit = on\naudit = off", "/p.conf:2: audit is given twice (first on line 1)"},
        {"keep_photos = 30d",
         "/p.conf:1: 'keep_photos' is not a policy key (keep-photos, audit, copies, copy-purpose, user-pages)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string shown;
        // Only a text that parses gets shown; a refused text leaves shown empty and its message is
        // compared exactly.
        const std::string refusal = Refusal([&] { shown = Shown(ParsePolicy(row.text, "/p.conf")); });
        if (refusal == "<accepted>") {
            // The user path given to Marked never occurs in the text, so only "/p.conf" is
            // rewritten, to "S".
            ExpectParts(Marked(shown, "/p.conf", "<no user file>"), row.shownOrRefusal);
        } else {
            EXPECT_EQ(refusal, row.shownOrRefusal);
        }
    }
}

// The administrator's file, the user's, and what is in force: the user's
// value only where it is stricter, and one line for each it may not set.
TEST(Policy, TheUsersFileMayOnlyMakeItStricter) {
    const struct {
        // A null system text means that row writes no administrator's file at all, so the user's
        // values are compared against the built-in ones.
        const char* system;  // nullptr: no file
        const char* user;
        const char* shown;
        // Expected ignored lines after Marked, in file order; a value equal to the administrator's
        // (30d against 720h, which is 30 days) is neither taken nor reported.
        std::vector<std::string> ignored;
    } rows[] = {
        {nullptr, "keep-photos = 30d\naudit = on\n",
         "keep-photos=30d@U audit=on@U copies=no@default copy-purpose=-@default user-pages=yes@default", {}},
        {"keep-photos = 30d", "keep-photos = 7d", "keep-photos=7d@U", {}},
        {"keep-photos = 30d", "keep-photos = 24h", "keep-photos=1d@U", {}},
        {"keep-photos = 30d", "keep-photos = none", "keep-photos=none@U", {}},
        {"keep-photos = 30d", "keep-photos = 30d", "keep-photos=30d@S", {}},
        {"keep-photos = 30d", "keep-photos = 720h", "keep-photos=30d@S", {}},
        {"keep-photos = 30d", "keep-photos = 31d", "keep-photos=30d@S",
         {"U:1: keep-photos = 31d is ignored: a user's policy may only be stricter than 30d from S"}},
        {"keep-photos = 30d", "\nkeep-photos = forever", "keep-photos=30d@S",
         {"U:2: keep-photos = forever is ignored: a user's policy may only be stricter than 30d from S"}},
        {"keep-photos = none", "keep-photos = 1h", "keep-photos=none@S",
         {"U:1: keep-photos = 1h is ignored: a user's policy may only be stricter than none from S"}},
        {nullptr, "keep-photos = forever", "keep-photos=forever@default", {}},
        {"audit = on", "audit = off", "audit=on@S",
         {"U:1: audit = off is ignored: a user's policy may only be stricter than on from S"}},
        {"audit = off", "audit = on", "audit=on@U", {}},
        {nullptr, "copies = yes", "copies=no@default",
         {"U:1: copies = yes is ignored: a user's policy may only be stricter than no from the built-in default"}},
        {"copies = yes", "copies = no", "copies=no@U", {}},
        {"copies = yes", "copies = yes", "copies=yes@S", {}},
        {nullptr, "copy-purpose = 开户", "copy-purpose=开户@U", {}},
        {"copy-purpose = 入住登记", "copy-purpose = 开户", "copy-purpose=入住登记@S",
         {"U:1: copy-purpose = 开户 is ignored: a user's policy may only be stricter than 入住登记 from S"}},
        {"user-pages = no", "user-pages = yes", "user-pages=no@S",
         {"U:1: user-pages = yes is ignored: a user's policy may only be stricter than no from S"}},
        {nullptr, "user-pages = no", "user-pages=no@U", {}},
        // Every key at once, each loosened: nothing of the user's is taken.
        {"keep-photos = 1d\naudit = on\ncopies = no\nuser-pages = no\n",
         "keep-photos = 2d\naudit = off\ncopies = yes\nuser-pages = yes\n",
         "keep-photos=1d@S audit=on@S copies=no@S copy-purpose=-@default user-pages=no@S",
         {"U:1: keep-photos = 2d is ignored: a user's policy may only be stricter than 1d from S",
          "U:2: audit = off is ignored: a user's policy may only be stricter than on from S",
          "U:3: copies = yes is ignored: a user's policy may only be stricter than no from S",
          "U:4: user-pages = yes is ignored: a user's policy may only be stricter than no from S"}},
    };
    // A fresh directory per row keeps one row's files from reaching the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.system ? row.system : "<none>") + " | " + row.user);
        TempDir dir;
        const std::string system = dir.dir() + "system.conf", user = dir.dir() + "user.conf";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before ReadPolicy opens it.
        if (row.system) std::ofstream(system) << row.system;
        std::ofstream(user) << row.user;
        const LoadedPolicy loaded = ReadPolicy({system, user});
        // Where the user's value is kept, the file shown is U; where it is refused or only equal,
        // the system's S or "default" stays.
        ExpectParts(Marked(Shown(loaded.policy), system, user), row.shown);
        std::vector<std::string> ignored;
        for (const std::string& line : loaded.ignored) ignored.push_back(Marked(line, system, user));
        EXPECT_EQ(ignored, row.ignored);
    }
}

// Faults are reported under the path of the file that holds them, with that file's line number.
TEST(Policy, ABadLineInEitherFileNamesThatFile) {
    TempDir dir;
    const std::string system = dir.dir() + "system.conf", user = dir.dir() + "user.conf";
    std::ofstream(system) << "keep-photos = 30d\n";
    std::ofstream(user) << "audit = on\ncopies = sometimes\n";
    EXPECT_EQ(Refusal([&] { ReadPolicy({system, user}); }),
              user + ":2: 'sometimes' is not a value of copies (no or yes)");
    // The default open mode truncates, so the system file now holds only the unknown key, and the
    // user path points at a file that does not exist.
    std::ofstream(system) << "retention = 30d\n";
    EXPECT_EQ(Refusal([&] { ReadPolicy({system, dir.dir() + "none.conf"}); }),
              system + ":1: 'retention' is not a policy key (keep-photos, audit, copies, copy-purpose, user-pages)");
    // A path that exists but is a directory is refused with the system's error text rather than
    // being treated as no file.
    std::filesystem::create_directory(dir.dir() + "dir.conf");
    EXPECT_EQ(Refusal([&] { ReadPolicy({dir.dir() + "dir.conf", ""}); }),
              "cannot read " + dir.dir() + "dir.conf: Is a directory");
}

// The package's file says every key and its default, commented out: as
// shipped it changes nothing, and each key's line uncommented is valid and
// sets the default it names.
TEST(Policy, TheShippedFileNamesEveryKeyAtItsDefault) {
    std::ifstream in(CARDREADER_SOURCE_DIR "/desktop/policy.conf");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    // As shipped, with every key commented out, the file must parse to exactly the built-in
    // policy.
    EXPECT_EQ(Shown(ParsePolicy(text, "S")), Shown(Policy{}));
    std::string uncommented;
    std::size_t keys = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Same line split as ExpectParts: npos is clamped to the end so a last line without a
        // newline is still read.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // A commented-out key is a '#' followed directly by text containing " = "; explanatory
        // comments start with "# " and are skipped, so they are not counted as keys.
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line.find(" = ") != std::string::npos) {
            uncommented += line.substr(1) + "\n";
            ++keys;
        }
    }
    // One commented line for each of the five keys that Shown prints.
    EXPECT_EQ(keys, 5u);
    // With the leading '#' removed, every line must parse, and each key is attributed to S, the
    // file name passed in.
    EXPECT_EQ(Shown(ParsePolicy(uncommented, "S")),
              "keep-photos=forever@S audit=off@S copies=no@S copy-purpose=入住登记@S user-pages=yes@S");
}

TEST(Policy, TheFilesOfEachLayout) {
    // Only HOME is set, so the user file is placed under HOME's .config directory.
    const std::map<std::string, std::string> env{{"HOME", "/home/clerk"}};
    const PolicyFiles folder = PolicyFilesFor(Layout::Folder, "/opt/cardreader/", env);
    EXPECT_EQ(folder.system, "/opt/cardreader/policy.conf");
    EXPECT_EQ(folder.user, "/home/clerk/.config/cardreader/policy.conf");
    const PolicyFiles installed =
        PolicyFilesFor(Layout::Installed, "/usr/bin/", {{"XDG_CONFIG_HOME", "/cfg/"}, {"HOME", "/home/clerk"}});
    EXPECT_EQ(installed.system, "/etc/cardreader/policy.conf");
    EXPECT_EQ(installed.user, "/cfg/cardreader/policy.conf");
    // A relative HOME gives an empty user path rather than a path relative to the working
    // directory.
    EXPECT_EQ(PolicyFilesFor(Layout::Installed, "/usr/bin/", {{"HOME", "relative"}}).user, "");
}

}  // namespace
}  // namespace cardreader
