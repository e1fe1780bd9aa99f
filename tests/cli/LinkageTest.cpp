// cardread must run where no Qt is installed, and its one-shot read must not
// pay for libraries it never uses: asked of the dynamic loader, which sees
// every library pulled in, not only the ones we name. The loader asked is the
// one the program names, so a program built for another processor is
// answered by its own (under an emulator), as ldd cannot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    ::pclose(pipe);
    return text;
}

// What the program's own dynamic loader would load for it.
std::string Loaded(const std::string& program) {
    const std::string headers = Output("readelf -l " + program + " 2>&1");
    const std::string marker = "Requesting program interpreter: ";
    const auto at = headers.find(marker);
    if (at == std::string::npos) return "no interpreter in: " + headers;
    const auto from = at + marker.size();
    const std::string loader = headers.substr(from, headers.find(']', from) - from);
    return Output(loader + " --list " + program + " 2>&1");
}

TEST(Linkage, CardreadLoadsNoQtTlsOrCompressionAndNoDeviceLibraryAtLinkTime) {
    const std::string program = CARDREADER_BIN_DIR "/cardread";
    const std::string loaded = Loaded(program);
    const std::string needed = Output("readelf -d " + program + " 2>&1");
    // Empty answers would pass the checks below by accident.
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    // The service is built in; its HTTP code must bring none of these.
    for (const char* library : {"libQt", "libX11", "libssl", "libcrypto", "libz.", "libbrotli", "libzstd", "httplib"})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << "\n" << loaded;
    // The device libraries are bound at run time, from the program's directory first.
    EXPECT_EQ(needed.find("libsdtapi"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libwltrs"), std::string::npos) << needed;
}

}  // namespace
