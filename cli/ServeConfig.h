// The pages the service answers, from its configuration files: one origin a
// line, blank lines and lines beginning with '#' ignored. The files are read
// and split by reading/ConfigFile.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reading/ConfigFile.h"

namespace cardreader::cli {

// What makes a configuration unusable; what() names the file, and the line
// when it is one line's fault.
using ServeConfigError = ConfigError;

// Whether the user's own file is read: the desk's policy (user-pages) may
// keep the pages to the administrator's list.
enum class UserPages { Read, Ignored };

// The system's directory of drop-ins: every file of it is read after
// serve.conf, so configuration management can own one file each.
inline constexpr const char* ServeConfigDropInDir = "/etc/cardreader/serve.conf.d";

// The files of dir whose names end in ".conf" and do not begin with '.', in
// the order of their names' bytes (as systemd orders its drop-ins); none
// when dir does not exist. One that cannot be listed is an error.
std::vector<std::string> ServeConfigDropIns(const std::string& dir);

// The files in the order they are read: /etc/cardreader/serve.conf, the
// drop-ins of ServeConfigDropInDir, then
// $XDG_CONFIG_HOME/cardreader/serve.conf ($HOME/.config when unset, empty or
// not absolute; left out when neither gives a directory, or when userPages
// is Ignored). env stands for the process's environment.
std::vector<std::string> ServeConfigFiles(const std::map<std::string, std::string>& env,
                                          UserPages userPages = UserPages::Read);
std::vector<std::string> ServeConfigFiles(UserPages userPages = UserPages::Read);

// The origins of one file's text, checked as --allow-origin checks them.
std::vector<std::string> ParseServeConfig(std::string_view text, const std::string& file);

// The origins of every file that exists, in order, each once. A missing
// file is none; one that cannot be read, or is larger than a configuration
// could need (1 MiB), is an error.
std::vector<std::string> ReadServeConfig(const std::vector<std::string>& files);

}  // namespace cardreader::cli
