// Every English text a person can read from the headless programs, in one
// place: the errors of a read and of start-up, which the window's error box
// shows too, and cardread's own lines, usage and help. The log's Chinese
// lines are in LogLines.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cardreader::messages {

// The photo stage's errors, as both programs report them.
inline std::string CannotOpenFile(std::string_view path) { return "Cannot open file " + std::string(path); }
inline std::string CannotCreateFile(std::string_view path) { return "Cannot create file " + std::string(path); }
// cardread's, with the system's reason: the window says none of these.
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

// The name cardread's lines on standard error start with.
inline constexpr std::string_view ProgramName = "cardread";

// cardread's line for each way a read can end short of a record.
inline constexpr std::string_view NoCardOnReader = "no card on the reader";
inline constexpr std::string_view ReaderTimedOut = "the reader did not answer in time";
inline constexpr std::string_view ReaderNotUsable = "the reader is not usable";
inline constexpr std::string_view CardNotSelected = "the card could not be selected; put it on again";
inline constexpr std::string_view CardNotRead = "the card could not be read; put it on again";
inline constexpr std::string_view ReaderBusy = "the reader is busy with another read";

inline std::string TextCut(unsigned int length, std::size_t expected) {
    return "the reader returned " + std::to_string(length) + " bytes of text, " + std::to_string(expected) + " expected";
}
inline std::string FieldNotDecoded(std::string_view why) { return "a field of the card could not be decoded: " + std::string(why); }
inline std::string PhotoFailed(std::string_view why) { return "the photo could not be saved: " + std::string(why); }
inline std::string PhotoDirUnusable(std::string_view dir, std::string_view why) {
    return "cannot write photos into " + std::string(dir) + ": " + std::string(why);
}
inline constexpr std::string_view NoHomeDirectory = "neither XDG_DATA_HOME nor HOME is an absolute path";

inline std::string OutputFailed(std::string_view why) {
    return "standard output could not be written: " + std::string(why);
}
inline std::string RecordCut(std::size_t written, std::size_t whole) {
    return "the record was cut after " + std::to_string(written) + " of " + std::to_string(whole) + " bytes";
}

// The service's: its start, and the error of each answer it refuses.
inline std::string PortInUse(int port) { return "port " + std::to_string(port) + " is in use"; }
inline std::string CannotListen(std::string_view address, std::string_view why) {
    return "cannot listen on " + std::string(address) + ": " + std::string(why);
}
inline std::string FewConnections(std::size_t connections, std::size_t openFiles) {
    return "only " + std::to_string(connections) + " connections at a time: the open-file limit is " +
           std::to_string(openFiles);
}
inline constexpr std::string_view MalformedHead = "malformed request head";
inline constexpr std::string_view HeadTooLarge = "request head too large";
inline constexpr std::string_view HeadTooSlow = "request head not complete in time";
inline constexpr std::string_view MethodNotAllowed = "method not allowed";
inline constexpr std::string_view BodyNotAccepted = "a request body is not accepted";
inline constexpr std::string_view WrongHost = "this service answers only to its loopback address";
inline constexpr std::string_view PageNotAllowed = "this page is not allowed to read cards here";
inline constexpr std::string_view NotFound = "not found";
inline constexpr std::string_view PhotoParameter = "the photo parameter accepts only base64";
inline constexpr std::string_view TooManyConnections = "too many connections";
inline constexpr std::string_view ServiceStopping = "the service is stopping";
inline std::string ServingOn(std::string_view host, int port) {
    return "serving on http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

// cardread's refusals of a command line; each names the part and why.
inline std::string UnknownOption(std::string_view word) { return "unknown option '" + std::string(word) + "'"; }
inline std::string TakesNoValue(std::string_view option) { return std::string(option) + " takes no value"; }
inline std::string NeedsValue(std::string_view option) { return std::string(option) + " needs a value"; }
inline std::string UnexpectedArgument(std::string_view word) {
    return "unexpected argument '" + std::string(word) + "'";
}
inline std::string NoPortNumber(std::string_view text) {
    return "--serve: '" + std::string(text) + "' has no port number from 0 to 65535";
}
inline std::string NotLoopback(std::string_view host) {
    return "--serve: '" + std::string(host) +
           "' is not a loopback address; the service listens on 127.0.0.1 or [::1] only";
}
inline std::string OriginRefused(std::string_view why) { return "--allow-origin: " + std::string(why); }
inline constexpr std::string_view PhotoDirMissing = "--photo-dir needs a directory";
inline constexpr std::string_view WatchWithServe = "--watch and --serve cannot be used together";
inline constexpr std::string_view OriginWithoutServe = "--allow-origin needs --serve";
inline constexpr std::string_view PhotoDirWithNoPhoto = "--photo-dir and --no-photo cannot be used together";

// Why a text is not an origin a browser sends, for OriginRefused.
inline std::string NotAnOrigin(std::string_view text) {
    return "'" + std::string(text) + "' is not an origin of the form http[s]://host[:port]";
}
inline std::string NotAnHttpOrigin(std::string_view text) {
    return "'" + std::string(text) + "' is not an http:// or https:// origin";
}
inline std::string NotAnOriginOfItsScheme(std::string_view text, std::string_view scheme) {
    return "'" + std::string(text) + "' is not an origin of the form " + std::string(scheme) +
           "://host[:port] with a host name or address and nothing after it";
}
inline std::string OriginInUpperCase(std::string_view text) {
    return "'" + std::string(text) + "' has upper-case letters; a browser sends the host in lower case";
}
inline std::string OriginWithoutPortNumber(std::string_view text) {
    return "'" + std::string(text) + "' has no port number from 1 to 65535";
}
inline std::string OriginWithDefaultPort(std::string_view text, std::string_view scheme, std::string_view host) {
    return "'" + std::string(text) + "' names the default port, which a browser leaves out: use '" +
           std::string(scheme) + "://" + std::string(host) + "'";
}

inline constexpr std::string_view Usage =
    "usage: cardread [--watch | --serve [ADDRESS:]PORT [--allow-origin ORIGIN]...] "
    "[--photo-dir DIR | --no-photo] [--help] [--version]";

inline constexpr std::string_view Help =
    "Reads a resident identity card (or residence permit, or foreign permanent\n"
    "resident card) and prints it as one JSON object on standard output.\n"
    "\n"
    "  --watch              keep reading; one JSON line per card placed on the reader\n"
    "  --serve PORT         answer web pages on 127.0.0.1:PORT ([::1]:PORT for IPv6)\n"
    "  --allow-origin URL   a page origin (scheme://host[:port]) that may use the service;\n"
    "                       repeat for more\n"
    "  --photo-dir DIR      write the photo files into DIR instead of beside the program\n"
    "                       (or ~/.local/share/cardreader/ once installed)\n"
    "  --no-photo           skip the photo; \"photo\" is null\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 card read, 1 start-up failed, 2 no card, 3 reader timeout,\n"
    "4 reader not usable, 5 card not read, 6 field not decoded, 7 photo not saved,\n"
    "64 wrong usage, 74 standard output not written.\n";

}  // namespace cardreader::messages
