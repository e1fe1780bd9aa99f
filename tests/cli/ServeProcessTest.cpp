// cardread --serve as a process on the simulated reader: the photo over
// HTTP, IPv6 loopback, and SIGTERM in the middle of a read.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/Service.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;

// Started on a free port; the port is read from its start line.
struct Served {
    Served(const std::vector<std::string>& args, std::map<std::string, std::string> env) :
        program(InstallCardread(dir.path())), child(program, args, env) {
        const std::string err = child.WaitForError("/\n", 10s);
        std::smatch match;
        if (std::regex_search(err, match, std::regex(R"(serving on http://(\S+):(\d+)/)"))) {
            host = match[1];
            port = std::stoi(match[2]);
        }
    }
    TempDir dir;
    std::filesystem::path program;
    Child child;
    std::string host;
    int port = 0;
};

TEST(ServeProcess, PhotoAsBase64IsTheJpegBesideTheProgram) {
    Served served({"--serve", "0"}, {});
    ASSERT_GT(served.port, 0);
    httplib::Client client("127.0.0.1", served.port);
    const auto result = client.Get("/card?photo=base64");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const auto record = nlohmann::json::parse(result->body);
    const std::string jpg = served.dir.dir() + "110105199003151239陈思远.jpg";
    EXPECT_EQ(record["photo"]["jpg"], jpg);
    const auto bytes = ReadBytes(jpg);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(record["photo"]["jpeg_base64"], cli::Base64(std::string(bytes.begin(), bytes.end())));
    // Without asking, no photo bytes.
    EXPECT_FALSE(nlohmann::json::parse(client.Get("/card")->body)["photo"].contains("jpeg_base64"));
}

TEST(ServeProcess, ListensOnIpv6LoopbackWhenAsked) {
    Served served({"--serve", "[::1]:0"}, {});
    EXPECT_EQ(served.host, "[::1]");
    ASSERT_GT(served.port, 0);
    httplib::Client client("::1", served.port);
    const auto result = client.Get("/health", {{"Host", "[::1]:" + std::to_string(served.port)}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

TEST(ServeProcess, SigtermLetsTheReadInProgressAnswer) {
    // Each reader call takes 400 ms: the signal comes in the middle of the read.
    Served served({"--serve", "0"}, {{"SIMREADER_DELAY_MS", "400"}});
    ASSERT_GT(served.port, 0);
    auto answer = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", served.port);
        client.set_read_timeout(20, 0);
        return client.Get("/card");
    });
    std::this_thread::sleep_for(600ms);
    served.child.Signal(SIGTERM);
    const auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(nlohmann::json::parse(result->body)["id_number"], "110105199003151239");
    const Finished run = served.child.Wait(20s);
    EXPECT_EQ(run.status, 0) << run.err;
    // Stopped accepting: nothing listens there any more.
    httplib::Client late("127.0.0.1", served.port);
    EXPECT_FALSE(late.Get("/health"));
}

}  // namespace
}  // namespace cardreader::test
