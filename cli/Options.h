// cardread's command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/BrowserPolicy.h"

namespace cardreader::cli {

enum class Mode { Once, Watch, Serve, ReaderInfo, BrowserPolicy, CheckConfig, Help, Version, Policy };

struct ListenAddress {
    std::string host;  // "127.0.0.1" or "::1"
    int port = 0;      // 0: any free port, for tests and scripts that read the start line
};

struct Options {
    Mode mode = Mode::Once;
    std::optional<std::string> photoDir;
    bool noPhoto = false;
    ListenAddress listen;
    // `--serve` without an address: listen on the socket systemd passes
    // (LISTEN_FDS); `listen` is then unset. With an address a passed socket
    // is not looked at.
    bool passedSocket = false;
    std::vector<std::string> allowedOrigins;
    bool fingerprint = false;       // --fingerprint: read the fingerprints too; not with --serve
    bool allowFingerprint = false;  // --allow-fingerprint, with --serve only
    Browser browser = Browser::Chromium;  // --browser-policy's
    // --check-config's file; unset: every file the service reads.
    std::optional<std::string> configFile;
};

// A command line that cannot be run; the message says which part and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words after the program's name; each option with a value is taken as
// "--name VALUE" or "--name=VALUE", whole names only. Uses getopt_long, whose
// state is global: one parse at a time.
Options ParseOptions(const std::vector<std::string>& args);

// "PORT", "127.0.0.1:PORT" or "[::1]:PORT"; anything else is refused.
ListenAddress ParseListenAddress(const std::string& text);

// An origin as a browser sends it: http or https, a lower-case host name or
// an IPv4 or bracketed IPv6 address, and a port from 1 to 65535 other than
// the scheme's default, if any; nothing before or after.
bool IsOrigin(const std::string& text);

// Why the text is not such an origin ("'x' is not ..."), or nothing: the one
// check of --allow-origin and serve.conf.
std::optional<std::string> OriginProblem(const std::string& text);

}  // namespace cardreader::cli
