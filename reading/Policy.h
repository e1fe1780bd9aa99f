// The desk's policy: how long photos are kept, whether reads are audited,
// whether copies may be made. The administrator's file sets it; the user's
// may only make it stricter.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reading/Installation.h"

namespace cardreader {

// keep-photos: for ever, for a period (whole hours), or not at all.
struct PhotoKeeping {
    enum class Kind { Forever, Period, None };
    Kind kind = Kind::Forever;
    std::chrono::hours period{0};  // Period only

    bool operator==(const PhotoKeeping&) const = default;
};

// A value in force and the file it came from: empty for the built-in default.
template <class T>
struct PolicyValue {
    T value{};
    std::string file;
};

// The defaults are the tool's behaviour without any policy file.
struct Policy {
    PolicyValue<PhotoKeeping> keepPhotos{};
    PolicyValue<bool> audit{false, {}};
    PolicyValue<bool> copies{false, {}};
    PolicyValue<std::optional<std::string>> copyPurpose{};
    PolicyValue<bool> userPages{true, {}};
};

// Each key's value as the file writes it ("30d", "12h", "on", "yes").
std::string PhotoKeepingText(const PhotoKeeping& keeping);
inline std::string_view OnOffText(bool on) { return on ? "on" : "off"; }
inline std::string_view YesNoText(bool yes) { return yes ? "yes" : "no"; }

// The administrator's file, then the user's (empty: none).
struct PolicyFiles {
    std::string system;
    std::string user;
};

// Folder: policy.conf beside the program. Installed: /etc/cardreader/policy.conf.
// Either way the user's is $XDG_CONFIG_HOME/cardreader/policy.conf (see
// UserConfigDir). env stands for the process's environment.
PolicyFiles PolicyFilesFor(Layout layout, const std::string& programDir,
                           const std::map<std::string, std::string>& env);

// The policy in force and, for every value of the user's file that would
// loosen it, one line naming the file, line and key; those values are not
// taken. A missing file is none; a bad line is a ConfigError naming file:line.
struct LoadedPolicy {
    Policy policy;
    std::vector<std::string> ignored;
};
LoadedPolicy ReadPolicy(const PolicyFiles& files);

// The policy of one file's text alone, over the defaults: for tests and
// checks.
Policy ParsePolicy(std::string_view text, const std::string& file);

// What both programs call at start-up: this build's files, this environment.
LoadedPolicy LoadPolicy(const std::string& programDir);

}  // namespace cardreader
