// One way of opening, reading and splitting the tool's configuration files.
#include "reading/ConfigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "reading/FileDescriptor.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

std::string_view Trimmed(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

std::string Lookup(const std::map<std::string, std::string>& env, const std::string& key) {
    const auto found = env.find(key);
    return found == env.end() ? std::string() : found->second;
}

}  // namespace

std::optional<std::string> ReadConfigFile(const std::string& file) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT) return std::nullopt;
    if (!fd.valid()) throw ConfigError(messages::ConfigUnreadable(file, std::strerror(errno)));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw ConfigError(messages::ConfigUnreadable(file, std::strerror(errno)));
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > LargestConfigFile) throw ConfigError(messages::ConfigUnreadable(file, std::strerror(EFBIG)));
    }
}

std::vector<ConfigLine> SignificantLines(std::string_view text) {
    std::vector<ConfigLine> lines;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = Trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line.front() == '#') continue;
        lines.push_back({number, line});
    }
    return lines;
}

std::vector<ConfigEntry> ParseConfigEntries(std::string_view text, const std::string& file) {
    std::vector<ConfigEntry> entries;
    for (const ConfigLine& line : SignificantLines(text)) {
        const std::size_t equals = line.text.find('=');
        if (equals == std::string_view::npos)
            throw ConfigError(messages::ConfigBadLine(file, line.number, messages::ConfigNotKeyValue(line.text)));
        const std::string key(Trimmed(line.text.substr(0, equals)));
        if (key.empty())
            throw ConfigError(messages::ConfigBadLine(file, line.number, messages::ConfigNotKeyValue(line.text)));
        const auto earlier = std::find_if(entries.begin(), entries.end(),
                                          [&key](const ConfigEntry& entry) { return entry.key == key; });
        // Which of two would win is a guess the reader of the file must not
        // have to make.
        if (earlier != entries.end())
            throw ConfigError(messages::ConfigBadLine(file, line.number, messages::ConfigKeyTwice(key, earlier->number)));
        entries.push_back({line.number, key, std::string(Trimmed(line.text.substr(equals + 1)))});
    }
    return entries;
}

std::map<std::string, std::string> ConfigEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* key : {"XDG_CONFIG_HOME", "HOME"})
        if (const char* value = std::getenv(key)) env[key] = value;
    return env;
}

std::string UserConfigDir(const std::map<std::string, std::string>& env) {
    std::string config = Lookup(env, "XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules say.
    if (config.empty() || config.front() != '/') {
        const std::string home = Lookup(env, "HOME");
        config = home.empty() || home.front() != '/' ? std::string() : home + "/.config";
    }
    while (config.size() > 1 && config.back() == '/') config.pop_back();
    return config;
}

}  // namespace cardreader
