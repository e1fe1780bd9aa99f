// Every English line of cardread's own: its diagnostics, the service's
// answers, the refusals of a command line, usage and help. The texts of a
// read and of start-up it shares with the window are reading/Messages.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "reading/Messages.h"

namespace cardreader::cli::messages {

// Inside cli, messages:: finds these first; reading's texts stay reachable
// through it, so neither set hides the other.
using namespace cardreader::messages;

// ---- A read's end, standard output, the service and the command line.

// The name cardread's lines on standard error start with.
inline constexpr std::string_view ProgramName = "cardread";

// cardread's line for each way a read can end short of a record.
inline constexpr std::string_view NoCardOnReader = "no card on the reader";
// Each of these lines names one way a read can end short of a record; Help lists a separate exit
// status for most of them (2 no card, 3 reader timeout, 4 reader not usable, 5 card not read).
inline constexpr std::string_view ReaderTimedOut = "the reader did not answer in time";
inline constexpr std::string_view ReaderNotUsable = "the reader is not usable";
inline constexpr std::string_view CardNotSelected = "the card could not be selected; put it on again";
inline constexpr std::string_view CardNotRead = "the card could not be read; put it on again";
inline constexpr std::string_view ReaderBusy = "the reader is busy with another read";

// Both counts are printed in decimal by std::to_string, so TextCut(300, 512) gives "the reader
// returned 300 bytes of text, 512 expected".
inline std::string TextCut(unsigned int length, std::size_t expected) {
    return "the reader returned " + std::to_string(length) + " bytes of text, " + std::to_string(expected) + " expected";
}
// The reason is copied into the result by its size, so a string_view without a terminating null is
// fine here.
inline std::string FieldNotDecoded(std::string_view why) { return "a field of the card could not be decoded: " + std::string(why); }
inline std::string PhotoFailed(std::string_view why) { return "the photo could not be saved: " + std::string(why); }

inline std::string OutputFailed(std::string_view why) {
    return "standard output could not be written: " + std::string(why);
}
// The numbers are in bytes: RecordCut(100, 250) reads "the record was cut after 100 of 250 bytes".
// RecordCutAndUndone and RecordCutNotUndone start with the same words and then say what happened
// to the file.
inline std::string RecordCut(std::size_t written, std::size_t whole) {
    return "the record was cut after " + std::to_string(written) + " of " + std::to_string(whole) + " bytes";
}

// The service's: its start, and the error of each answer it refuses.
inline std::string PortInUse(int port) { return "port " + std::to_string(port) + " is in use"; }
inline std::string CannotListen(std::string_view address, std::string_view why) {
    return "cannot listen on " + std::string(address) + ": " + std::string(why);
}
// FewConnections(12, 64) reads "only 12 connections at a time: the open-file limit is 64".
inline std::string FewConnections(std::size_t connections, std::size_t openFiles) {
    return "only " + std::to_string(connections) + " connections at a time: the open-file limit is " +
           std::to_string(openFiles);
}
// These refusal texts are string literals, so they last for the whole program; a Verdict's error
// field, a string_view, can point at one without owning it.
inline constexpr std::string_view MalformedHead = "malformed request head";
inline constexpr std::string_view HeadTooLarge = "request head too large";
inline constexpr std::string_view HeadTooSlow = "request head not complete in time";
inline constexpr std::string_view MethodNotAllowed = "method not allowed";
inline constexpr std::string_view BodyNotAccepted = "a request body is not accepted";
inline constexpr std::string_view WrongHost = "this service answers only to its loopback address";
inline constexpr std::string_view PageNotAllowed = "this page is not allowed to read cards here";
inline constexpr std::string_view NotFound = "not found";
inline constexpr std::string_view PhotoParameter = "the photo parameter accepts only base64";
inline constexpr std::string_view FingerprintParameter = "the fingerprint parameter accepts only base64";
// This is for a fingerprint value that asks for the fingerprints on a route other than /card.
inline constexpr std::string_view FingerprintsOnlyOnCard = "fingerprints come only with GET /card";
inline constexpr std::string_view FingerprintsNotAllowed =
    "fingerprints are given to pages only by a service started with --allow-fingerprint";
inline constexpr std::string_view TooManyConnections = "too many connections";
// PeerNotOwnUser is for a peer the kernel names as another user, and PeerUnknown for a peer the
// kernel did not name; the first clause is the same in both.
inline constexpr std::string_view PeerNotOwnUser =
    "this service reads cards only for the user it runs for; the connection comes from another user";
inline constexpr std::string_view PeerUnknown =
    "this service reads cards only for the user it runs for; the kernel did not say whose the connection is";
inline constexpr std::string_view ServiceStopping = "the service is stopping";
// The pages read again: on a reload, or at a request while they were not known.
inline std::string PagesRead(std::size_t pages) {
    // The noun follows the count: PagesRead(1) ends "1 page allowed", while PagesRead(0) and
    // PagesRead(3) use "pages".
    return "pages read again from serve.conf: " + std::to_string(pages) + (pages == 1 ? " page" : " pages") + " allowed";
}
// The fault comes first and the consequence is added after it. PagesKept below uses the same fault
// for the other outcome, where the earlier pages stay in force.
inline std::string PagesRefusedUntilFixed(std::string_view fault) {
    return std::string(fault) + "; every page is refused until the file is fixed";
}
inline std::string PagesKept(std::string_view fault) {
    return std::string(fault) + "; the pages stay as they were";
}
inline std::string PagesUnknown(std::string_view fault) {
    return "the pages this service answers cannot be read: " + std::string(fault);
}
// duration_cast to seconds drops any fraction, so 90500 ms prints "no connection for 90 s" and the
// 60 s that Help gives prints "60 s".
inline std::string IdleExit(std::chrono::milliseconds idle) {
    return "no connection for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
           " s: exiting; the socket starts the service again at the next request";
}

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
// The text is the whole --serve value as typed. ParseOptions' ParsePort accepts 0 through 65535,
// so the message names the same range, 0 included.
inline std::string NoPortNumber(std::string_view text) {
    return "--serve: '" + std::string(text) + "' has no port number from 0 to 65535";
}
// The host is the part before the last colon, as typed: "--serve localhost:8765" is refused as
// "'localhost' is not a loopback address".
inline std::string NotLoopback(std::string_view host) {
    return "--serve: '" + std::string(host) +
           "' is not a loopback address; the service listens on 127.0.0.1 or [::1] only";
}
// The reason is one of OriginProblem's texts below; the option name is put in front of it.
inline std::string OriginRefused(std::string_view why) { return "--allow-origin: " + std::string(why); }
// ParseOptions throws this for an empty value, as in "--photo-dir=".
inline constexpr std::string_view PhotoDirMissing = "--photo-dir needs a directory";
inline constexpr std::string_view WatchWithServe = "--watch and --serve cannot be used together";
inline constexpr std::string_view OriginWithoutServe = "--allow-origin needs --serve";
// ParseOptions counts every option word. With --browser-policy, that count may be at most one more
// than the number of --allow-origin values.
inline constexpr std::string_view BrowserPolicyAlone = "--browser-policy takes no other option but --allow-origin";
inline std::string BrowserUnknown(std::string_view name) {
    return "--browser-policy: '" + std::string(name) + "' is not chromium or firefox";
}
inline constexpr std::string_view PhotoDirWithNoPhoto = "--photo-dir and --no-photo cannot be used together";

// Why a text is not an origin a browser sends, for OriginRefused.
inline std::string NotAnOrigin(std::string_view text) {
    return "'" + std::string(text) + "' is not an origin of the form http[s]://host[:port]";
}
inline std::string NotAnHttpOrigin(std::string_view text) {
    return "'" + std::string(text) + "' is not an http:// or https:// origin";
}
// OriginProblem builds this text before it checks anything. It returns it when the host is not a
// name or an address, or when the port is not all digits.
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

// ---- Streams, the passed socket, serve.conf, a card's further data.

inline std::string LinesDropped(std::size_t count) {
    // Like PagesRead, the noun follows the count, so 1 gives "1 line" and any other count gives
    // "lines".
    return std::to_string(count) + (count == 1 ? " line" : " lines") +
           " of standard error were dropped: it did not take them in time";
}

// The earlier length is a long long and is printed as given: (40, 90, 1200) reads "cut after 40 of
// 90 bytes; the file is cut back to the 1200 bytes it had before".
inline std::string RecordCutAndUndone(std::size_t written, std::size_t whole, long long length) {
    return "the record was cut after " + std::to_string(written) + " of " + std::to_string(whole) +
           " bytes; the file is cut back to the " + std::to_string(length) + " bytes it had before";
}
inline std::string RecordCutNotUndone(std::size_t written, std::size_t whole, std::string_view why) {
    return "the record was cut after " + std::to_string(written) + " of " + std::to_string(whole) +
           " bytes, and the file could not be cut back: " + std::string(why);
}

// The socket systemd passes to the service.
inline constexpr std::string_view SeveralSocketsPassed =
    "more than one socket was passed; the service listens on one";
// The reason is added after a fixed lead, as in the other texts about the passed socket.
inline std::string PassedSocketUnusable(std::string_view why) {
    return "the passed socket cannot be used: " + std::string(why);
}
inline constexpr std::string_view PassedSocketNotTcp = "the passed socket is not a TCP socket";
inline constexpr std::string_view PassedSocketNotListening = "the passed socket is not listening";
inline std::string PassedSocketNotLoopback(std::string_view address) {
    return "the passed socket listens on " + std::string(address) +
           ", not on a loopback address; the service listens on 127.0.0.1 or [::1] only";
}
// Help says that --serve with no address takes the socket systemd passes. This text is for when no
// socket was passed.
inline constexpr std::string_view NoSocketPassed =
    "--serve without an address takes the socket systemd passes, and none was passed";

// Options for a card's further data.
inline constexpr std::string_view AllowFingerprintWithoutServe = "--allow-fingerprint needs --serve";
// ParseOptions throws this when --fingerprint and --serve are given together; with a service,
// --allow-fingerprint controls access instead.
inline constexpr std::string_view FingerprintWithServe =
    "--fingerprint is for a read or --watch; with --serve, --allow-fingerprint lets pages ask for them";
// ParseOptions checks these "Alone" rules by counting option words: more than one option word,
// with any of these options among them, is refused.
inline constexpr std::string_view ReaderInfoAlone = "--reader-info cannot be used with other options";
inline constexpr std::string_view PolicyAlone = "--policy cannot be used with other options";
inline constexpr std::string_view CheckConfigAlone = "--check-config cannot be used with other options";
// This is for an explicit empty value such as "--check-config="; a --check-config with no value at
// all checks every serve.conf.
inline constexpr std::string_view CheckConfigNeedsFile = "--check-config needs a file when given a value";
// The three parts fill a fixed frame: library L without function F for --reader-info gives "L has
// no F, which --reader-info needs".
inline std::string FunctionMissing(std::string_view library, std::string_view function, std::string_view option) {
    return std::string(library) + " has no " + std::string(function) + ", which " + std::string(option) + " needs";
}

// A card's further data.
inline constexpr std::string_view ForeignPermanent2023NotDecoded =
    "a foreign permanent resident card of 2023, which this version does not decode";
inline constexpr std::string_view KindNotDecoded = "a card of a kind this version does not decode";
// The text names the only fingerprint lengths it treats as valid: 0, 512 or 1024 bytes.
inline std::string FingerprintsRefused(unsigned int length) {
    return "the reader returned " + std::to_string(length) + " bytes of fingerprints, not 0, 512 or 1024";
}
// The call and its return code arrive as text and are printed as given. The text ends by saying
// that the record keeps the appended address as null and does not drop the read.
inline std::string AppendedAddressFailed(std::string_view call, std::string_view code) {
    return "the appended address could not be read (" + std::string(call) + " returned " + std::string(code) +
           "); the record has it null";
}
// The refused length is printed in decimal. The rule the text states is an even count of no more
// than 70 bytes.
inline std::string AppendedAddressRefused(unsigned int length) {
    return "the reader returned " + std::to_string(length) +
           " bytes of appended address, not an even number up to 70; the record has it null";
}
inline std::string ModuleIdFailed(std::string_view call, std::string_view code) {
    return "the security module's ID could not be read (" + std::string(call) + " returned " + std::string(code) +
           "); sam_id is null";
}
// Like the appended-address texts, this one says which field stays null (sam_id) and does not fail
// the read.
inline constexpr std::string_view ModuleIdRefused =
    "the security module's ID the reader returned is not a string of UTF-8 ending within 128 bytes; sam_id is null";

// The usage line and --help.
inline constexpr std::string_view Usage =
    "usage: cardread [--watch | --serve [[ADDRESS:]PORT] [--allow-origin ORIGIN]... [--allow-fingerprint]] "
    "[--photo-dir DIR | --no-photo] [--fingerprint] [--reader-info] "
    "[--browser-policy chromium|firefox] [--policy] [--check-config [FILE]] [--help] [--version]";

// The option column is padded so every description starts in the same column, and a long option
// name pushes its description onto the next line. The exit statuses at the end run 0 to 8, then 64
// and 74, and a signal gives 128 plus its number.
inline constexpr std::string_view Help =
    "Reads a resident identity card (or residence permit, or foreign permanent\n"
    "resident card) and prints it as one JSON object on standard output.\n"
    "\n"
    "  --watch              keep reading; one JSON line per card placed on the reader\n"
    "  --serve PORT         answer web pages on 127.0.0.1:PORT ([::1]:PORT for IPv6)\n"
    "  --serve              answer them on the socket systemd passes; ends after 60 s\n"
    "                       with no connection\n"
    "  --allow-origin URL   a page origin (scheme://host[:port]) that may use the service;\n"
    "                       repeat for more; /etc/cardreader/serve.conf and\n"
    "                       ~/.config/cardreader/serve.conf name more, one a line\n"
    "  --allow-fingerprint  with --serve: allowed pages may ask for fingerprints\n"
    "  --photo-dir DIR      write the photo files into DIR instead of the default place\n"
    "  --no-photo           skip the photo; \"photo\" is null\n"
    "  --fingerprint        read the fingerprints too (biometric data: they go to\n"
    "                       standard output only)\n"
    "  --reader-info        print the reader library and its security module's ID, on its own\n"
    "  --browser-policy chromium|firefox\n"
    "                       print the browser's enterprise policy that lets the allowed\n"
    "                       pages reach the service without asking the clerk\n"
    "  --policy             print the desk's policy in force and the file of each value, on its own\n"
    "  --check-config [FILE]  check FILE, or every serve.conf the service reads (the\n"
    "                       system's, serve.conf.d/*.conf, the user's); status 0 or 1\n"
    "                       with the file and line, on its own\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 card read, 1 start-up failed, 2 no card, 3 reader timeout,\n"
    "4 reader not usable, 5 card not read, 6 field not decoded, 7 photo not saved,\n"
    "8 a kind of card this version does not decode, 64 wrong usage,\n"
    "74 standard output not written; killed by a signal, 128 + its number.\n";

// The service.
inline std::string OpenFilesTooFew(std::size_t openFiles, std::size_t needed) {
    // The needed count appears twice, once in the text and once in the shell command: needed 64
    // gives "at least 64 (ulimit -n 64)".
    return "the open-file limit of " + std::to_string(openFiles) +
           " leaves too few connections to serve; --serve needs an open-file limit of at least " +
           std::to_string(needed) + " (ulimit -n " + std::to_string(needed) + ")";
}

inline constexpr std::string_view NoPageForPolicy =
    "no page is allowed (--allow-origin, serve.conf): there is no page to name in a browser policy";

inline constexpr std::string_view NoPageAllowed =
    "no page is allowed (--allow-origin, serve.conf): every request from a web page will be refused";

// ReaderThreadFailed states that the request was answered 503. ReadFailedInside below is a shorter
// text with no detail added.
inline std::string ReaderThreadFailed(std::string_view what) {
    return "a read failed inside cardread and was answered 503: " + std::string(what);
}

inline constexpr std::string_view ReadFailedInside = "the read failed inside cardread";

inline std::string WatchFailed(std::string_view what) {
    return "the watch loop failed and goes on: " + std::string(what);
}

// WatchNotStarted is for when the watch loop could not start at all and the event stream was
// closed. WatchFailed is for when the loop failed but keeps running.
inline std::string WatchNotStarted(std::string_view what) {
    return "the event stream was closed, the watch loop could not start: " + std::string(what);
}

inline std::string CannotAdopt(std::string_view why) {
    return "cannot serve on the socket handed over: " + std::string(why);
}

}  // namespace cardreader::cli::messages
