// The English texts of cardread that reading/Messages.h does not hold: its
// streams, the passed socket, the service's configuration, a card's further
// data and the options for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "reading/Messages.h"

namespace cardreader::cli::messages {

// Inside cli, messages:: finds these first; reading's texts stay reachable
// through it, so neither set hides the other.
using namespace cardreader::messages;

inline std::string LinesDropped(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines") +
           " of standard error were dropped: it did not take them in time";
}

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
inline std::string PassedSocketUnusable(std::string_view why) {
    return "the passed socket cannot be used: " + std::string(why);
}
inline constexpr std::string_view PassedSocketNotTcp = "the passed socket is not a TCP socket";
inline constexpr std::string_view PassedSocketNotListening = "the passed socket is not listening";
inline std::string PassedSocketNotLoopback(std::string_view address) {
    return "the passed socket listens on " + std::string(address) +
           ", not on a loopback address; the service listens on 127.0.0.1 or [::1] only";
}
inline constexpr std::string_view PassedSocketNotYet = "this build cannot serve on a passed socket yet";
inline constexpr std::string_view NoSocketPassed =
    "--serve without an address takes the socket systemd passes, and none was passed";

// serve.conf.
inline std::string ConfigUnreadable(std::string_view file, std::string_view why) {
    return "cannot read " + std::string(file) + ": " + std::string(why);
}
inline std::string ConfigBadLine(std::string_view file, std::size_t line, std::string_view why) {
    return std::string(file) + ":" + std::to_string(line) + ": " + std::string(why);
}

// Options for a card's further data.
inline constexpr std::string_view AllowFingerprintWithoutServe = "--allow-fingerprint needs --serve";
inline constexpr std::string_view FingerprintWithServe =
    "--fingerprint is for a read or --watch; with --serve, --allow-fingerprint lets pages ask for them";
inline constexpr std::string_view ReaderInfoAlone = "--reader-info cannot be used with other options";
inline std::string FunctionMissing(std::string_view library, std::string_view function, std::string_view option) {
    return std::string(library) + " has no " + std::string(function) + ", which " + std::string(option) + " needs";
}

// A card's further data.
inline constexpr std::string_view ForeignPermanent2023NotDecoded =
    "a foreign permanent resident card of 2023, which this version does not decode";
inline constexpr std::string_view KindNotDecoded = "a card of a kind this version does not decode";
inline std::string FingerprintsRefused(unsigned int length) {
    return "the reader returned " + std::to_string(length) + " bytes of fingerprints, not 0, 512 or 1024";
}
inline std::string AppendedAddressFailed(std::string_view call, std::string_view code) {
    return "the appended address could not be read (" + std::string(call) + " returned " + std::string(code) +
           "); the record has it null";
}
inline std::string AppendedAddressRefused(unsigned int length) {
    return "the reader returned " + std::to_string(length) +
           " bytes of appended address, not an even number up to 70; the record has it null";
}
inline std::string ModuleIdFailed(std::string_view call, std::string_view code) {
    return "the security module's ID could not be read (" + std::string(call) + " returned " + std::string(code) +
           "); sam_id is null";
}
inline constexpr std::string_view ModuleIdRefused =
    "the security module's ID the reader returned is not a string of UTF-8 ending within 128 bytes; sam_id is null";

// These hide reading's older texts of the same names.
inline constexpr std::string_view Usage =
    "usage: cardread [--watch | --serve [[ADDRESS:]PORT] [--allow-origin ORIGIN]... [--allow-fingerprint]] "
    "[--photo-dir DIR | --no-photo] [--fingerprint] [--reader-info] [--help] [--version]";

inline constexpr std::string_view Help =
    "Reads a resident identity card (or residence permit, or foreign permanent\n"
    "resident card) and prints it as one JSON object on standard output.\n"
    "\n"
    "  --watch              keep reading; one JSON line per card placed on the reader\n"
    "  --serve PORT         answer web pages on 127.0.0.1:PORT ([::1]:PORT for IPv6)\n"
    "  --serve              answer them on the socket systemd passes\n"
    "  --allow-origin URL   a page origin (scheme://host[:port]) that may use the service;\n"
    "                       repeat for more\n"
    "  --allow-fingerprint  with --serve: allowed pages may ask for fingerprints\n"
    "  --photo-dir DIR      write the photo files into DIR instead of beside the program\n"
    "  --no-photo           skip the photo; \"photo\" is null\n"
    "  --fingerprint        read the fingerprints too (biometric data: they go to\n"
    "                       standard output only)\n"
    "  --reader-info        print the reader library and its security module's ID, on its own\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 card read, 1 start-up failed, 2 no card, 3 reader timeout,\n"
    "4 reader not usable, 5 card not read, 6 field not decoded, 7 photo not saved,\n"
    "8 a kind of card this version does not decode, 64 wrong usage,\n"
    "74 standard output not written; killed by a signal, 128 + its number.\n";

}  // namespace cardreader::cli::messages
