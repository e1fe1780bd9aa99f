// Parsing cardread's options; every refusal names what was wrong.
#include "cli/Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cardreader::cli {

namespace {

int ParsePort(const std::string& text, const std::string& whole) {
    int port = -1;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc{} || last != end || port < 0 || port > 65535)
        throw UsageError("--serve: '" + whole + "' has no port number from 0 to 65535");
    return port;
}

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
    // The service must never be reachable from another machine, so only the
    // two loopback addresses are taken, spelled as a browser spells them.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return {"127.0.0.1", ParsePort(text, text)};
    const std::string host = text.substr(0, colon);
    const int port = ParsePort(text.substr(colon + 1), text);
    if (host == "127.0.0.1") return {"127.0.0.1", port};
    if (host == "[::1]") return {"::1", port};
    throw UsageError("--serve: '" + host +
                     "' is not a loopback address; the service listens on 127.0.0.1 or [::1] only");
}

bool IsOrigin(const std::string& text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string::npos || separator == 0) return false;
    const std::string scheme = text.substr(0, separator);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }))
        return false;
    const std::string authority = text.substr(separator + 3);
    // A browser's Origin header never carries a path, query, user or blank.
    return !authority.empty() && std::none_of(authority.begin(), authority.end(), [](unsigned char c) {
        return c <= ' ' || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
    });
}

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    bool watch = false;
    bool serve = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.mode = Mode::Help;
            return options;
        } else if (arg == "--version") {
            options.mode = Mode::Version;
            return options;
        } else if (arg == "--watch") {
            watch = true;
        } else if (arg == "--serve") {
            serve = true;
            options.listen = ParseListenAddress(value());
        } else if (arg == "--allow-origin") {
            const std::string& origin = value();
            if (!IsOrigin(origin))
                throw UsageError("--allow-origin: '" + origin + "' is not an origin of the form scheme://host[:port]");
            options.allowedOrigins.push_back(origin);
        } else if (arg == "--photo-dir") {
            const std::string& dir = value();
            if (dir.empty()) throw UsageError("--photo-dir needs a directory");
            options.photoDir = dir;
        } else if (arg == "--no-photo") {
            options.noPhoto = true;
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (watch && serve) throw UsageError("--watch and --serve cannot be used together");
    if (!options.allowedOrigins.empty() && !serve) throw UsageError("--allow-origin needs --serve");
    if (options.noPhoto && options.photoDir) throw UsageError("--photo-dir and --no-photo cannot be used together");
    options.mode = serve ? Mode::Serve : watch ? Mode::Watch : Mode::Once;
    return options;
}

}  // namespace cardreader::cli
