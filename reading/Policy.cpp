// policy.conf: its keys and values, and the rule that the user's file only
// tightens what the administrator's allows.
#include "reading/Policy.h"

#include <charconv>

#include "reading/ConfigFile.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

constexpr std::string_view SystemPolicyFile = "/etc/cardreader/policy.conf";
constexpr std::string_view PolicyFileName = "policy.conf";
// Ten years: longer than any desk keeps a face, short enough that the hours
// and the seconds of a file's age never overflow.
constexpr long MaxPeriodHours = 24L * 3660;

constexpr std::string_view KeepPhotosAllowed = "forever, <N>d, <N>h or none";
constexpr std::string_view OnOffAllowed = "off or on";
constexpr std::string_view YesNoAllowed = "no or yes";

[[noreturn]] void BadValue(const std::string& file, const ConfigEntry& entry, std::string_view allowed) {
    throw ConfigError(messages::ConfigBadLine(file, entry.number, messages::PolicyBadValue(entry.key, entry.value, allowed)));
}

PhotoKeeping ParseKeepPhotos(const std::string& file, const ConfigEntry& entry) {
    const std::string& value = entry.value;
    if (value == "forever") return {};
    if (value == "none") return {PhotoKeeping::Kind::None, {}};
    if (value.size() < 2 || (value.back() != 'd' && value.back() != 'h')) BadValue(file, entry, KeepPhotosAllowed);
    long count = 0;
    const char* end = value.data() + value.size() - 1;
    const auto [stop, error] = std::from_chars(value.data(), end, count);
    // Digits only: from_chars takes a '-' too. Zero is not a period; it
    // would store each photo for an instant, and "none" says that better.
    if (error != std::errc() || stop != end || value.front() == '-' || count <= 0) BadValue(file, entry, KeepPhotosAllowed);
    const long hours = value.back() == 'd' ? (count > MaxPeriodHours / 24 ? MaxPeriodHours + 1 : count * 24) : count;
    if (hours > MaxPeriodHours) BadValue(file, entry, KeepPhotosAllowed);
    return {PhotoKeeping::Kind::Period, std::chrono::hours{hours}};
}

bool ParseSwitch(const std::string& file, const ConfigEntry& entry, std::string_view off, std::string_view on,
                 std::string_view allowed) {
    if (entry.value == on) return true;
    if (entry.value != off) BadValue(file, entry, allowed);
    return false;
}

// How strict a keeping is: none beats any period, a shorter period a longer
// one, and any period for ever.
bool Stricter(const PhotoKeeping& a, const PhotoKeeping& b) {
    using Kind = PhotoKeeping::Kind;
    const auto rank = [](const PhotoKeeping& k) { return k.kind == Kind::None ? 0 : k.kind == Kind::Period ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.kind == Kind::Period && a.period < b.period;
}

// One file's entries, each as the value it sets; the caller decides which it takes.
struct FileValues {
    std::optional<PolicyValue<PhotoKeeping>> keepPhotos;
    std::optional<PolicyValue<bool>> audit, copies, userPages;
    std::optional<PolicyValue<std::optional<std::string>>> copyPurpose;
    std::map<std::string, std::size_t> lines;
};

FileValues ParseFile(std::string_view text, const std::string& file) {
    FileValues values;
    for (const ConfigEntry& entry : ParseConfigEntries(text, file)) {
        values.lines[entry.key] = entry.number;
        if (entry.key == "keep-photos")
            values.keepPhotos = PolicyValue<PhotoKeeping>{ParseKeepPhotos(file, entry), file};
        else if (entry.key == "audit")
            values.audit = PolicyValue<bool>{ParseSwitch(file, entry, "off", "on", OnOffAllowed), file};
        else if (entry.key == "copies")
            values.copies = PolicyValue<bool>{ParseSwitch(file, entry, "no", "yes", YesNoAllowed), file};
        else if (entry.key == "user-pages")
            values.userPages = PolicyValue<bool>{ParseSwitch(file, entry, "no", "yes", YesNoAllowed), file};
        else if (entry.key == "copy-purpose") {
            // An empty purpose would print "仅供使用" on a copy: no purpose at all.
            if (entry.value.empty()) BadValue(file, entry, "a text");
            values.copyPurpose = PolicyValue<std::optional<std::string>>{entry.value, file};
        } else
            throw ConfigError(messages::ConfigBadLine(file, entry.number, messages::PolicyUnknownKey(entry.key)));
    }
    return values;
}

std::string From(const std::string& file) { return file.empty() ? std::string(messages::BuiltInPolicy) : file; }

}  // namespace

std::string PhotoKeepingText(const PhotoKeeping& keeping) {
    switch (keeping.kind) {
    case PhotoKeeping::Kind::Forever:
        return "forever";
    case PhotoKeeping::Kind::None:
        return "none";
    case PhotoKeeping::Kind::Period:
        break;
    }
    const long hours = keeping.period.count();
    return hours % 24 == 0 ? std::to_string(hours / 24) + "d" : std::to_string(hours) + "h";
}

PolicyFiles PolicyFilesFor(Layout layout, const std::string& programDir,
                           const std::map<std::string, std::string>& env) {
    PolicyFiles files;
    files.system = layout == Layout::Installed ? std::string(SystemPolicyFile) : programDir + std::string(PolicyFileName);
    if (const std::string config = UserConfigDir(env); !config.empty())
        files.user = config + "/cardreader/" + std::string(PolicyFileName);
    return files;
}

Policy ParsePolicy(std::string_view text, const std::string& file) {
    FileValues values = ParseFile(text, file);
    Policy policy;
    if (values.keepPhotos) policy.keepPhotos = *values.keepPhotos;
    if (values.audit) policy.audit = *values.audit;
    if (values.copies) policy.copies = *values.copies;
    if (values.copyPurpose) policy.copyPurpose = *values.copyPurpose;
    if (values.userPages) policy.userPages = *values.userPages;
    return policy;
}

LoadedPolicy ReadPolicy(const PolicyFiles& files) {
    LoadedPolicy loaded;
    Policy& policy = loaded.policy;
    if (const std::optional<std::string> text = ReadConfigFile(files.system)) policy = ParsePolicy(*text, files.system);
    if (files.user.empty()) return loaded;
    const std::optional<std::string> text = ReadConfigFile(files.user);
    if (!text) return loaded;
    const FileValues user = ParseFile(*text, files.user);
    const auto ignore = [&](const std::string& key, const std::string& value, const std::string& inForce,
                            const std::string& from) {
        loaded.ignored.push_back(
            messages::PolicyLooserIgnored(files.user, user.lines.at(key), key, value, inForce, From(from)));
    };
    if (user.keepPhotos) {
        if (Stricter(user.keepPhotos->value, policy.keepPhotos.value))
            policy.keepPhotos = *user.keepPhotos;
        else if (!(user.keepPhotos->value == policy.keepPhotos.value))
            ignore("keep-photos", PhotoKeepingText(user.keepPhotos->value), PhotoKeepingText(policy.keepPhotos.value),
                   policy.keepPhotos.file);
    }
    // On, no and no are the strict sides of audit, copies and user-pages.
    if (user.audit) {
        if (user.audit->value && !policy.audit.value)
            policy.audit = *user.audit;
        else if (user.audit->value != policy.audit.value)
            ignore("audit", "off", "on", policy.audit.file);
    }
    if (user.copies) {
        if (!user.copies->value && policy.copies.value)
            policy.copies = *user.copies;
        else if (user.copies->value != policy.copies.value)
            ignore("copies", "yes", "no", policy.copies.file);
    }
    if (user.userPages) {
        if (!user.userPages->value && policy.userPages.value)
            policy.userPages = *user.userPages;
        else if (user.userPages->value != policy.userPages.value)
            ignore("user-pages", "yes", "no", policy.userPages.file);
    }
    // The purpose written on every copy is the administrator's once set; a
    // user may name one only where the administrator has not.
    if (user.copyPurpose) {
        if (!policy.copyPurpose.value)
            policy.copyPurpose = *user.copyPurpose;
        else if (*user.copyPurpose->value != *policy.copyPurpose.value)
            ignore("copy-purpose", *user.copyPurpose->value, *policy.copyPurpose.value, policy.copyPurpose.file);
    }
    return loaded;
}

LoadedPolicy LoadPolicy(const std::string& programDir) {
    return ReadPolicy(PolicyFilesFor(BuildLayout(), programDir, ConfigEnvironment()));
}

}  // namespace cardreader
