// The English texts of a read and of start-up, which the window's error box
// and cardread's standard error both show. cardread's own lines are in
// cli/Messages.h; the log's Chinese lines are in LogLines.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cardreader::messages {

// The photo stage's errors, as both programs report them.
inline std::string CannotOpenFile(std::string_view path) { return "Cannot open file " + std::string(path); }
inline std::string CannotCreateFile(std::string_view path) { return "Cannot create file " + std::string(path); }
// With the system's reason, when the decoder's files are examined (cardread's
// reads): the window says none of these.
inline std::string CannotCreateFile(std::string_view path, std::string_view why) {
    return CannotCreateFile(path) + " (" + std::string(why) + ")";
}
inline std::string CannotRenameFile(std::string_view from, std::string_view to, std::string_view why) {
    return "Cannot rename file " + std::string(from) + " to " + std::string(to) + " (" + std::string(why) + ")";
}
inline constexpr std::string_view BitmapNotValid = "Bitmap image is not valid";
inline constexpr std::string_view StreamReadError = "Stream read error";
inline constexpr std::string_view StreamWriteError = "Stream write error";
inline std::string JpegError(int code) { return "JPEG error #" + std::to_string(code); }

// Start-up and standard error only; the operator's box shows these too.
inline std::string CannotFindProgram(std::string_view link, std::string_view why) {
    return "Cannot tell where the program lies: " + std::string(link) + " (" + std::string(why) + ")";
}
// Each place a library was looked for, with the loader's reason it was not there.
struct LookedIn {
    std::string place;
    std::string why;
};
inline constexpr std::string_view SystemLibraryPath = "the system's library path";
inline std::string CannotLoadLibrary(std::string_view name, const std::vector<LookedIn>& places) {
    std::string text = "Cannot load " + std::string(name) + ": looked";
    for (std::size_t i = 0; i < places.size(); ++i) {
        text += i == 0 ? " in " : i + 1 == places.size() ? " and in " : ", in ";
        text += places[i].place + " (" + places[i].why + ")";
    }
    return text;
}
inline std::string CannotBindFunction(std::string_view function, std::string_view library, std::string_view loadedFrom,
                                      std::string_view why) {
    return "Cannot bind " + std::string(function) + " in " + std::string(library) + " loaded from " +
           std::string(loadedFrom) + " (" + std::string(why) + ")";
}
inline std::string BufferOverrun(std::string_view library, std::string_view buffer, std::string_view function) {
    return std::string(library) + " wrote past the end of the " + std::string(buffer) + " buffer in " +
           std::string(function) + "; the bytes beyond it are ignored";
}

// The photo directory an installed build or --photo-dir names.
inline std::string PhotoDirUnusable(std::string_view dir, std::string_view why) {
    return "cannot write photos into " + std::string(dir) + ": " + std::string(why);
}
inline constexpr std::string_view NoHomeDirectory = "neither XDG_DATA_HOME nor HOME is an absolute path";

// The configuration files, serve.conf and policy.conf alike.
inline std::string ConfigUnreadable(std::string_view file, std::string_view why) {
    return "cannot read " + std::string(file) + ": " + std::string(why);
}
inline std::string ConfigBadLine(std::string_view file, std::size_t line, std::string_view why) {
    return std::string(file) + ":" + std::to_string(line) + ": " + std::string(why);
}
inline std::string ConfigNotKeyValue(std::string_view line) {
    return "'" + std::string(line) + "' is not of the form key = value";
}
inline std::string ConfigKeyTwice(std::string_view key, std::size_t firstLine) {
    return std::string(key) + " is given twice (first on line " + std::to_string(firstLine) + ")";
}

// policy.conf.
inline std::string PolicyUnknownKey(std::string_view key) {
    return "'" + std::string(key) + "' is not a policy key (keep-photos, audit, copies, copy-purpose, user-pages)";
}
inline std::string PolicyBadValue(std::string_view key, std::string_view value, std::string_view allowed) {
    return "'" + std::string(value) + "' is not a value of " + std::string(key) + " (" + std::string(allowed) + ")";
}
// A user's file may make the policy stricter only; the one line for a value it cannot have.
inline std::string PolicyLooserIgnored(std::string_view file, std::size_t line, std::string_view key,
                                       std::string_view value, std::string_view inForce, std::string_view from) {
    return std::string(file) + ":" + std::to_string(line) + ": " + std::string(key) + " = " + std::string(value) +
           " is ignored: a user's policy may only be stricter than " + std::string(inForce) + " from " +
           std::string(from);
}
inline constexpr std::string_view BuiltInPolicy = "the built-in default";

}  // namespace cardreader::messages
