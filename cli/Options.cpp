// Parsing cardread's options; every refusal names what was wrong.
#include "cli/Options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

int ParsePort(const std::string& text, const std::string& whole) {
    int port = -1;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc{} || last != end || port < 0 || port > 65535)
        throw UsageError(messages::NoPortNumber(whole));
    return port;
}

bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A host as a browser writes it in an Origin header: a lower-case name of
// dot-separated labels, a dotted IPv4 address, or a bracketed IPv6 address.
bool IsOriginHost(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string address = host.substr(1, host.size() - 2);
        in6_addr parsed{};
        return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    std::string last;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        last = host.substr(start, dot - start);
        if (last.empty() || last.size() > 63 || !std::all_of(last.begin(), last.end(), [](unsigned char c) {
                return IsLower(c) || IsDigit(c) || c == '-' || c == '_';
            }))
            return false;
        start = dot + 1;
    }
    // A name whose last label is a number is read as an IPv4 address, and
    // must then be one.
    if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return IsDigit(c); })) {
        in_addr parsed{};
        return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1;
    }
    return true;
}

}  // namespace

// The service compares the Origin header byte for byte, so anything a
// browser never sends (upper case, a default port, a path) could only ever
// be refused there.
std::optional<std::string> OriginProblem(const std::string& text) {
    const std::size_t separator = text.find("://");
    const std::string scheme = separator == std::string::npos ? std::string() : text.substr(0, separator);
    if (scheme != "http" && scheme != "https") {
        if (separator == std::string::npos) return messages::NotAnOrigin(text);
        return messages::NotAnHttpOrigin(text);
    }
    const std::string shape = messages::NotAnOriginOfItsScheme(text, scheme);
    const std::string authority = text.substr(separator + 3);
    // The port's colon is the last one outside an IPv6 address's brackets.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    const std::string host = authority.substr(0, colon);
    if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; }))
        return messages::OriginInUpperCase(text);
    if (!IsOriginHost(host)) return shape;
    if (colon == std::string::npos) return std::nullopt;
    const std::string digits = authority.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return IsDigit(c); })) return shape;
    int port = 0;
    const char* end = digits.data() + digits.size();
    const auto [last, error] = std::from_chars(digits.data(), end, port);
    if (digits.empty() || digits[0] == '0' || error != std::errc{} || last != end || port < 1 || port > 65535)
        return messages::OriginWithoutPortNumber(text);
    if (port == (scheme == "https" ? 443 : 80))
        return messages::OriginWithDefaultPort(text, scheme, host);
    return std::nullopt;
}

namespace {

// Values of the long options that have no short form.
enum : int {
    Version = 256,
    Watch,
    Serve,
    AllowOrigin,
    PhotoDir,
    NoPhoto,
    Fingerprint,
    ReaderInfo,
    AllowFingerprint,
    BrowserPolicyOption,
    PolicyShown,
    CheckConfig,
};

const option LongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, Version},
    {"watch", no_argument, nullptr, Watch},
    // The address may be left out; "--serve ADDRESS" is taken by hand below.
    {"serve", optional_argument, nullptr, Serve},
    {"allow-origin", required_argument, nullptr, AllowOrigin},
    {"photo-dir", required_argument, nullptr, PhotoDir},
    {"no-photo", no_argument, nullptr, NoPhoto},
    {"fingerprint", no_argument, nullptr, Fingerprint},
    {"reader-info", no_argument, nullptr, ReaderInfo},
    {"allow-fingerprint", no_argument, nullptr, AllowFingerprint},
    {"browser-policy", required_argument, nullptr, BrowserPolicyOption},
    {"policy", no_argument, nullptr, PolicyShown},
    // The file may be left out; "--check-config FILE" is taken by hand below.
    {"check-config", optional_argument, nullptr, CheckConfig},
    {nullptr, 0, nullptr, 0},
};

std::string OptionName(int value) {
    for (const option* o = LongOptions; o->name != nullptr; ++o)
        if (o->val == value) return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(value);
}

// The word as typed, up to any "=VALUE".
std::string NamePart(const std::string& word) { return word.substr(0, word.find('=')); }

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
    throw UsageError(messages::NotLoopback(host));
}

bool IsOrigin(const std::string& text) { return !OriginProblem(text); }

Options ParseOptions(const std::vector<std::string>& args) {
    // getopt_long wants argv: writable copies that outlive the parse.
    std::vector<std::string> words{std::string(messages::ProgramName)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Options options;
    bool watch = false;
    bool serve = false;
    bool readerInfo = false;
    bool browserPolicy = false;
    bool policy = false;
    bool checkConfig = false;
    std::size_t optionWords = 0;
    // 0 starts a fresh scan (glibc); "+" stops at the first word that is not
    // an option rather than reordering, so the word being parsed is known;
    // ":" reports a missing value apart from an unknown option.
    optind = 0;
    opterr = 0;
    for (;;) {
        const std::size_t at = static_cast<std::size_t>(std::max(optind, 1));
        const std::string word = at < words.size() ? words[at] : std::string();
        int index = -1;
        const int parsed = ::getopt_long(argc, argv.data(), "+:h", LongOptions, &index);
        if (parsed == -1) break;
        // getopt_long takes any unambiguous prefix; an abbreviation that works
        // today could mean another option tomorrow.
        const bool isLong = word.rfind("--", 0) == 0;
        if (parsed == '?') {
            if (isLong && optopt != 0 && NamePart(word) == OptionName(optopt))
                throw UsageError(messages::TakesNoValue(OptionName(optopt)));
            throw UsageError(messages::UnknownOption(word));
        }
        const int value = parsed == ':' ? optopt : parsed;
        if (isLong && NamePart(word) != OptionName(value)) throw UsageError(messages::UnknownOption(NamePart(word)));
        if (parsed == ':') throw UsageError(messages::NeedsValue(OptionName(value)));
        std::string argument = optarg != nullptr ? optarg : "";
        // For an option whose value may be left out: "--name VALUE" takes the
        // next word as its value unless it begins with '-' (an option, as a
        // value of these never does). False when there is no value at all.
        const auto takeOptionalValue = [&] {
            if (optarg != nullptr) return true;
            if (optind >= argc || words[static_cast<std::size_t>(optind)].rfind('-', 0) == 0) return false;
            argument = words[static_cast<std::size_t>(optind++)];
            return true;
        };
        ++optionWords;
        switch (value) {
        case 'h':
            options.mode = Mode::Help;
            return options;
        case Version:
            options.mode = Mode::Version;
            return options;
        case Watch:
            watch = true;
            break;
        case Serve:
            serve = true;
            if (!takeOptionalValue()) {
                options.passedSocket = true;
                break;
            }
            options.listen = ParseListenAddress(argument);
            break;
        case AllowOrigin:
            if (const auto problem = OriginProblem(argument)) throw UsageError(messages::OriginRefused(*problem));
            options.allowedOrigins.push_back(argument);
            break;
        case PhotoDir:
            if (argument.empty()) throw UsageError(std::string(messages::PhotoDirMissing));
            options.photoDir = argument;
            break;
        case NoPhoto:
            options.noPhoto = true;
            break;
        case Fingerprint:
            options.fingerprint = true;
            break;
        case ReaderInfo:
            readerInfo = true;
            break;
        case AllowFingerprint:
            options.allowFingerprint = true;
            break;
        case BrowserPolicyOption: {
            const std::optional<Browser> browser = BrowserNamed(argument);
            if (!browser) throw UsageError(messages::BrowserUnknown(argument));
            options.browser = *browser;
            browserPolicy = true;
            break;
        }
        case PolicyShown:
            policy = true;
            break;
        case CheckConfig:
            checkConfig = true;
            if (!takeOptionalValue()) break;
            if (argument.empty()) throw UsageError(std::string(messages::CheckConfigNeedsFile));
            options.configFile = argument;
            break;
        default:
            throw UsageError(messages::UnknownOption(word));
        }
    }
    if (optind < argc) throw UsageError(messages::UnexpectedArgument(words[static_cast<std::size_t>(optind)]));
    if (watch && serve) throw UsageError(std::string(messages::WatchWithServe));
    // The policy names the pages a service would allow, so it takes the same origins.
    if (browserPolicy && optionWords > 1 + options.allowedOrigins.size())
        throw UsageError(std::string(messages::BrowserPolicyAlone));
    if (browserPolicy) {
        options.mode = Mode::BrowserPolicy;
        return options;
    }
    if (!options.allowedOrigins.empty() && !serve) throw UsageError(std::string(messages::OriginWithoutServe));
    if (options.noPhoto && options.photoDir) throw UsageError(std::string(messages::PhotoDirWithNoPhoto));
    if (options.allowFingerprint && !serve) throw UsageError(std::string(messages::AllowFingerprintWithoutServe));
    // The service hands fingerprints only to an allowed page that asks.
    if (options.fingerprint && serve) throw UsageError(std::string(messages::FingerprintWithServe));
    if (readerInfo && optionWords > 1) throw UsageError(std::string(messages::ReaderInfoAlone));
    if (policy && optionWords > 1) throw UsageError(std::string(messages::PolicyAlone));
    if (policy) {
        options.mode = Mode::Policy;
        return options;
    }
    if (checkConfig && optionWords > 1) throw UsageError(std::string(messages::CheckConfigAlone));
    options.mode = checkConfig ? Mode::CheckConfig
                   : readerInfo ? Mode::ReaderInfo
                   : serve     ? Mode::Serve
                   : watch     ? Mode::Watch
                               : Mode::Once;
    return options;
}

}  // namespace cardreader::cli
