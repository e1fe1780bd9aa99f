// Reading serve.conf: the system's file, then the user's.
#include "cli/ServeConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/Messages.h"
#include "cli/Options.h"
#include "reading/FileDescriptor.h"

namespace cardreader::cli {

namespace {

constexpr std::size_t LargestConfig = 1 << 20;

std::string_view Trimmed(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> ReadFile(const std::string& file) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT) return std::nullopt;
    if (!fd.valid()) throw ServeConfigError(messages::ConfigUnreadable(file, std::strerror(errno)));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw ServeConfigError(messages::ConfigUnreadable(file, std::strerror(errno)));
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > LargestConfig) throw ServeConfigError(messages::ConfigUnreadable(file, std::strerror(EFBIG)));
    }
}

std::string Lookup(const std::map<std::string, std::string>& env, const std::string& key) {
    const auto found = env.find(key);
    return found == env.end() ? std::string() : found->second;
}

}  // namespace

std::vector<std::string> ServeConfigFiles(const std::map<std::string, std::string>& env) {
    std::vector<std::string> files{"/etc/cardreader/serve.conf"};
    std::string config = Lookup(env, "XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules say.
    if (config.empty() || config.front() != '/') {
        const std::string home = Lookup(env, "HOME");
        config = home.empty() || home.front() != '/' ? std::string() : home + "/.config";
    }
    if (!config.empty()) files.push_back(config + "/cardreader/serve.conf");
    return files;
}

std::vector<std::string> ServeConfigFiles() {
    std::map<std::string, std::string> env;
    for (const char* key : {"XDG_CONFIG_HOME", "HOME"})
        if (const char* value = std::getenv(key)) env[key] = value;
    return ServeConfigFiles(env);
}

std::vector<std::string> ParseServeConfig(std::string_view text, const std::string& file) {
    std::vector<std::string> origins;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = Trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        // Only whole lines are comments: after an origin, '#' would be taken
        // for part of it by someone reading the file, and refused here.
        if (line.empty() || line.front() == '#') continue;
        const std::string origin(line);
        if (const auto problem = OriginProblem(origin)) throw ServeConfigError(messages::ConfigBadLine(file, number, *problem));
        origins.push_back(origin);
    }
    return origins;
}

std::vector<std::string> ReadServeConfig(const std::vector<std::string>& files) {
    std::vector<std::string> origins;
    for (const std::string& file : files) {
        const std::optional<std::string> text = ReadFile(file);
        if (!text) continue;
        for (std::string& origin : ParseServeConfig(*text, file))
            if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
    }
    return origins;
}

}  // namespace cardreader::cli
