// The tool's configuration files: how one is opened and read, its lines, its
// "key = value" syntax and the file:line of a fault. serve.conf and
// policy.conf are both read through this, by the window and cardread alike.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carddata/Error.h"

namespace cardreader {

// What makes a configuration unusable; the message names the file, and the
// line when it is one line's fault ("file:line: why").
class ConfigError : public Error {
public:
    using Error::Error;
};

// The largest file a configuration could need; a larger one is refused.
inline constexpr std::size_t LargestConfigFile = 1 << 20;

// The file's bytes, or nothing when it does not exist. Anything else that
// keeps it from being read (a directory, a path through a file, a file
// larger than LargestConfigFile) is a ConfigError. Every configuration file
// of the tool is opened here and nowhere else.
std::optional<std::string> ReadConfigFile(const std::string& file);

// A line that says something: its number from 1 and its text without the
// blanks around it. Blank lines and lines whose first non-blank character is
// '#' say nothing; a '#' after other text is part of that text.
struct ConfigLine {
    std::size_t number = 0;
    std::string_view text;
};
std::vector<ConfigLine> SignificantLines(std::string_view text);

// "key = value" on each significant line, the blanks around either ignored.
struct ConfigEntry {
    std::size_t number = 0;
    std::string key;
    std::string value;
};
// A line without "=", or with nothing before it, is a ConfigError naming
// file:line; so is a key given twice in one file.
std::vector<ConfigEntry> ParseConfigEntries(std::string_view text, const std::string& file);

// The environment variables the configuration's places depend on, from the
// process's environment.
std::map<std::string, std::string> ConfigEnvironment();

// The user's configuration directory without a trailing "/":
// $XDG_CONFIG_HOME, else $HOME/.config (an unset, empty or relative value
// ignored, as the XDG base-directory rules say); empty when neither gives one.
std::string UserConfigDir(const std::map<std::string, std::string>& env);

}  // namespace cardreader
