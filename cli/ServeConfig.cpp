// Reading serve.conf: the system's file, then the user's.
#include "cli/ServeConfig.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/Messages.h"
#include "cli/Options.h"

namespace cardreader::cli {

std::vector<std::string> ServeConfigDropIns(const std::string& dir) {
    DIR* const listing = ::opendir(dir.c_str());
    if (listing == nullptr && errno == ENOENT) return {};
    if (listing == nullptr) throw ServeConfigError(messages::ConfigUnreadable(dir, std::strerror(errno)));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // Hidden files are an editor's or a package manager's, never ours to read.
        if (name.front() != '.' && name.size() > 5 && name.ends_with(".conf")) names.emplace_back(name);
        errno = 0;
    }
    const int failed = errno;
    ::closedir(listing);
    if (failed != 0) throw ServeConfigError(messages::ConfigUnreadable(dir, std::strerror(failed)));
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = dir + "/" + name;
    return names;
}

std::vector<std::string> ServeConfigFiles(const std::map<std::string, std::string>& env, UserPages userPages) {
    std::vector<std::string> files{"/etc/cardreader/serve.conf"};
    for (std::string& dropIn : ServeConfigDropIns(ServeConfigDropInDir)) files.push_back(std::move(dropIn));
    if (userPages == UserPages::Ignored) return files;
    if (const std::string config = UserConfigDir(env); !config.empty())
        files.push_back(config + "/cardreader/serve.conf");
    return files;
}

std::vector<std::string> ServeConfigFiles(UserPages userPages) {
    return ServeConfigFiles(ConfigEnvironment(), userPages);
}

std::vector<std::string> ParseServeConfig(std::string_view text, const std::string& file) {
    std::vector<std::string> origins;
    // Only whole lines are comments: after an origin, '#' would be taken
    // for part of it by someone reading the file, and refused here.
    for (const ConfigLine& line : SignificantLines(text)) {
        const std::string origin(line.text);
        if (const auto problem = OriginProblem(origin))
            throw ServeConfigError(messages::ConfigBadLine(file, line.number, *problem));
        origins.push_back(origin);
    }
    return origins;
}

std::vector<std::string> ReadServeConfig(const std::vector<std::string>& files) {
    std::vector<std::string> origins;
    for (const std::string& file : files) {
        const std::optional<std::string> text = ReadConfigFile(file);
        if (!text) continue;
        for (std::string& origin : ParseServeConfig(*text, file))
            if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
    }
    return origins;
}

}  // namespace cardreader::cli
