// cardread under the desk's policy: --policy, a bad policy line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/Process.h"

namespace cardreader::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// dir_ holds the program and the policy.conf beside it; home_ supplies the user's configuration
// directory. config_ is declared after home_ so home_ already exists when config_ is built. The
// constructor makes config_/cardreader because ofstream cannot open a file in a missing directory.
class DeskPolicy : public ::testing::Test {
protected:
    DeskPolicy() : program_(InstallCardread(dir_.path())) { fs::create_directories(config_ + "/cardreader"); }

    // The user's configuration is the test's own, never the developer's.
    Finished Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        // emplace leaves an XDG_CONFIG_HOME that the caller passes untouched.
        env.emplace("XDG_CONFIG_HOME", config_);
        return test::Run(program_, args, env);
    }
    void WritePolicy(const std::string& text) { std::ofstream(dir_.dir() + "policy.conf") << text; }
    void WriteUserPolicy(const std::string& text) { std::ofstream(UserPolicy()) << text; }
    std::string UserPolicy() const { return config_ + "/cardreader/policy.conf"; }

    TempDir dir_;
    TempDir home_;
    std::string config_ = home_.dir() + "config";
    fs::path program_;
};

// With no policy files, each key shows its value and a null file.
TEST_F(DeskPolicy, PolicyPrintsEachValueAndItsFile) {
    Finished run = Run({"--policy"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"keep-photos": {"value": "forever", "file": null},
        "audit": {"value": "off", "file": null}, "copies": {"value": "no", "file": null},
        "copy-purpose": {"value": null, "file": null}, "user-pages": {"value": "yes", "file": null}})"));
    EXPECT_EQ(run.err, "");

    const std::string system = dir_.dir() + "policy.conf";
    WritePolicy("keep-photos = 30d\ncopies = yes\ncopy-purpose = 入住登记\n");
    WriteUserPolicy("keep-photos = forever\naudit = on\n");
    run = Run({"--policy"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json shown = Json::parse(run.out);
    EXPECT_EQ(shown["keep-photos"], (Json{{"value", "30d"}, {"file", system}}));
    EXPECT_EQ(shown["audit"], (Json{{"value", "on"}, {"file", UserPolicy()}}));
    EXPECT_EQ(shown["copies"], (Json{{"value", "yes"}, {"file", system}}));
    EXPECT_EQ(shown["copy-purpose"], (Json{{"value", "入住登记"}, {"file", system}}));
    EXPECT_EQ(run.err, "cardread: " + UserPolicy() +
                           ":1: keep-photos = forever is ignored: a user's policy may only be stricter than 30d from " +
                           system + "\n");

    // --policy combined with any other option is a command-line error, status 64.
    EXPECT_EQ(Run({"--policy", "--no-photo"}).status, 64);
}

// Every mode stops before the reader, naming the file and line.
TEST_F(DeskPolicy, ABadLineStopsEveryModeWithStatus1) {
    WriteUserPolicy("\naudit = maybe\n");
    const std::string line = "cardread: " + UserPolicy() + ":2: 'maybe' is not a value of audit (off or on)\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--watch"}, {"--serve", "0"}, {"--reader-info"}, {"--policy"}}) {
        const Finished run = Run(args);
        EXPECT_EQ(run.status, 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(run.out, "");
    }
    // The reader was never reached, so no photo file was written.
    EXPECT_FALSE(fs::exists(dir_.dir() + "110105199003151239陈思远.bmp"));
}

}  // namespace
}  // namespace cardreader::test
