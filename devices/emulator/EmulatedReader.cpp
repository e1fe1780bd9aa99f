// The emulated reader's answers and console commands.

#include "EmulatedReader.h"

#include <algorithm>
#include <charconv>

#include "Commands.h"
#include "Frame.h"
#include "ResultCodes.h"
#include "Text.h"

namespace emulator {
namespace {

namespace frame = simreader::frame;

using simreader::ChecksumError;
using simreader::FindFound;
using simreader::FindNoCard;
using simreader::LengthError;
using simreader::ReadFailed;
using simreader::SelectFailed;
using simreader::Success;
using simreader::UnknownCommand;

// Line noise that holds the preamble with a byte missing and ends in most of
// one, so that only a reader that resynchronises properly finds the frame.
constexpr std::uint8_t StrayBytes[] = {0x00, 0xFF, 0xAA, 0xAA, 0x96, 0x69, 0x13, 0xAA, 0xAA, 0xAA, 0x96};

// 10 bits a byte at 115200 baud.
constexpr std::chrono::nanoseconds ByteTime{86'806};
// With linespeed alone an answer goes out 8 bytes at a time, each step ByteTime × 8 (694,448 ns)
// after the one before.
constexpr std::size_t LineSpeedStep = 8;
// Apart enough that the host sees the bytes in separate reads.
constexpr std::chrono::nanoseconds TrickleGap{50'000};

// A host that stops half-way through a frame has given up on it; its rest
// must not be taken as the start of the next command.
constexpr std::chrono::milliseconds StaleInput{500};

// Far more than any command; beyond it the host is sending noise.
constexpr std::size_t MaxInput = 4096;
// Console's raw command accepts at most this many bytes: 0xFFFF plus the frame header's size.
constexpr std::size_t MaxRawBytes = 0xFFFF + frame::HeaderSize;

// Beyond a minute an answer is not late but lost; silence says that better.
constexpr unsigned MaxLateMs = 60'000;

// The reply to help; it lists every word that Console accepts.
constexpr std::string_view Help =
    "ok: card <file> | remove | silence|badsum|cut|stray|linespeed|trickle [on|off|next] | "
    "late <ms> [on|next] | late off | sw3 <hex> | raw <hex> | help | quit";

// A plain command matches only when it carries no data and both cmd and para match. SetLineSpeed
// is tested apart because its para may vary.
bool Is(const frame::Command& command, simreader::command::Code code) {
    return command.data.empty() && command.cmd == code.cmd && command.para == code.para;
}

}  // namespace

// Sets how many answers the switch arms: an empty argument or "next" arms one (left = 1), "on"
// arms every answer (-1), "off" disarms it (0). For example, after "badsum next" the first answer
// gets a bad checksum and the second does not, because Take counts left down to 0.
ConsoleReply EmulatedReader::SetSwitch(Switch& fault, std::string_view argument) {
    if (argument.empty() || argument == "next") fault.left = 1;
    else if (argument == "on") fault.left = -1;
    else if (argument == "off") fault.left = 0;
    else return {"error: expected on, off or next, not '" + std::string(argument) + "'"};
    return {"ok"};
}

ConsoleReply EmulatedReader::SetLate(std::string_view argument) {
    // "late off" disarms the delay without touching lateBy_, so a later "late on" would not parse
    // and needs milliseconds again.
    if (argument == "off") return SetSwitch(late_, argument);
    const auto blank = argument.find_first_of(" \t");
    const std::string_view number = argument.substr(0, blank);
    unsigned ms = 0;
    // The whole first word must be a number: "15x" fails the end check, "-5" fails from_chars, and
    // a bare "late" fails number.empty(). Values above 60000 are refused as well.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || ms > MaxLateMs)
        return {"error: late needs milliseconds from 0 to 60000, e.g. late 1500"};
    // The word after the number picks the mode through SetSwitch: "late 1500" arms one answer,
    // "late 1500 on" arms every answer.
    const std::string_view when =
        blank == std::string_view::npos ? std::string_view{} : simreader::Trim(argument.substr(blank), ConsoleBlanks);
    ConsoleReply reply = SetSwitch(late_, when);
    // lateBy_ changes only when the mode word was accepted, so "late 1500 soon" keeps the earlier
    // delay.
    if (reply.line == "ok") lateBy_ = std::chrono::milliseconds(ms);
    return reply;
}

ConsoleReply EmulatedReader::Console(std::string_view line) {
    line = simreader::Trim(line, ConsoleBlanks);
    const auto blank = line.find_first_of(" \t");
    // The command word runs up to the first blank or tab; the rest, trimmed, is its argument.
    const std::string_view word = line.substr(0, blank);
    const std::string_view argument = blank == std::string_view::npos ? std::string_view{} : simreader::Trim(line.substr(blank), ConsoleBlanks);

    if (word == "card") {
        if (argument.empty()) return {"error: card needs a card file"};
        try {
            // If LoadCardFile throws, card_ and samId_ keep their old values, because nothing is
            // assigned before it returns.
            card_ = simreader::LoadCardFile(std::string(argument));
            samId_ = card_->samId;
        } catch (const simreader::CardError& e) {
            return {std::string("error: ") + e.what()};
        }
        return {"ok"};
    }
    if (word == "remove") {
        // samId_ stays as the last card set it.
        card_.reset();
        return {"ok"};
    }
    if (word == "silence") return SetSwitch(silence_, argument);
    if (word == "badsum") return SetSwitch(badsum_, argument);
    if (word == "cut") return SetSwitch(cut_, argument);
    if (word == "stray") return SetSwitch(stray_, argument);
    if (word == "linespeed") return SetSwitch(linespeed_, argument);
    if (word == "trickle") return SetSwitch(trickle_, argument);
    if (word == "late") return SetLate(argument);
    if (word == "sw3") {
        const auto bytes = simreader::ParseHex(argument, 1);
        // The limit of 1 and the count check together demand exactly one byte.
        if (!bytes.ok() || bytes.count != 1) return {"error: sw3 needs one byte in hex, e.g. sw3 41"};
        nextSw3_ = bytes.head[0];
        return {"ok"};
    }
    if (word == "raw") {
        auto bytes = simreader::ParseHex(argument, MaxRawBytes);
        if (!bytes.ok() || bytes.count > MaxRawBytes) return {"error: raw needs hex bytes (at most 65542 of them)"};
        nextRaw_ = std::move(bytes.head);
        return {"ok"};
    }
    if (word == "help") return {std::string(Help)};
    // The reply is still "ok"; quit tells the console loop to stop.
    if (word == "quit") return {"ok", true};
    return {"error: unknown command '" + std::string(word) + "'; try help"};
}

Transmission EmulatedReader::Answer(std::uint8_t sw3, std::span<const std::uint8_t> data, std::string& said) {
    Transmission out;
    // An sw3 override replaces the status and drops the data, and it is used up by this single
    // answer.
    if (nextSw3_) {
        sw3 = *nextSw3_;
        data = {};
        nextSw3_.reset();
    }
    // Raw bytes replace the whole encoded frame, but the faults below are still applied to them.
    if (nextRaw_) {
        out.bytes = std::move(*nextRaw_);
        nextRaw_.reset();
        said = "raw bytes";
    } else {
        out.bytes = frame::EncodeResponse(0x00, 0x00, sw3, data);
        said = simreader::HexByte(sw3);
    }
    // Every fault set for the next answer is used up by it, even when a
    // silence swallows the answer.
    const bool silent = silence_.Take();
    // XOR with 0x5A flips bits in the last byte only, so the frame length stays the same.
    if (badsum_.Take() && !out.bytes.empty()) {
        out.bytes.back() ^= 0x5A;
        said += ", bad checksum";
    }
    if (cut_.Take()) {
        // Cut keeps the first half, for example 20 bytes become 10. This runs before stray bytes
        // are prepended, so the noise itself is never halved.
        out.bytes.resize(out.bytes.size() / 2);
        said += ", cut off";
    }
    if (stray_.Take()) {
        out.bytes.insert(out.bytes.begin(), std::begin(StrayBytes), std::end(StrayBytes));
        said += ", stray bytes first";
    }
    if (late_.Take()) {
        out.delay = lateBy_;
        said += ", " + std::to_string(lateBy_.count()) + " ms late";
    }
    // Take is called on both linespeed and trickle, so both are used up. Trickle with linespeed
    // sends single bytes ByteTime apart; trickle alone sends them TrickleGap apart.
    const bool paced = linespeed_.Take();
    if (trickle_.Take()) {
        out.step = 1;
        out.gap = paced ? ByteTime : TrickleGap;
        said += ", byte by byte";
    } else if (paced) {
        out.step = LineSpeedStep;
        out.gap = ByteTime * LineSpeedStep;
    }
    // Silence is applied last so that every other switch has already been taken. The emptied bytes
    // make the sender drop this answer.
    if (silent) {
        out.bytes.clear();
        said = "silence";
    }
    return out;
}

Transmission EmulatedReader::AnswerCommand(std::span<const std::uint8_t> body, std::string& said) {
    namespace code = simreader::command;
    const frame::Command command = frame::CommandOf(body);
    Transmission out;
    // Each answer's log line is the command's name, then " -> ", then Answer's own text.
    const auto answer = [&](const char* name, std::uint8_t sw3, std::span<const std::uint8_t> data = {}) {
        out = Answer(sw3, data, said);
        said = std::string(name) + " -> " + said;
    };
    // Zero bytes: find card answers with 4 of them, select card with 8.
    const std::uint8_t none[8] = {};
    if (Is(command, code::Reset)) {
        answer("reset", Success);
    } else if (Is(command, code::Status)) {
        answer("status", Success);
    } else if (Is(command, code::ReadModuleId)) {
        answer("read module ID", Success, samId_);
    } else if (Is(command, code::FindCard)) {
        // Only whether a card is set decides found versus no card.
        if (card_) answer("find card", FindFound, std::span(none, 4));
        else answer("find card", FindNoCard);
    } else if (Is(command, code::SelectCard)) {
        if (card_) answer("select card", Success, std::span(none, 8));
        else answer("select card", SelectFailed);
    } else if (Is(command, code::ReadBaseMessage)) {
        if (card_) {
            const auto data =
                frame::BaseMessageData(card_->textLength, card_->text, card_->photoLength, card_->photo);
            answer("read base message", Success, data);
        } else {
            answer("read base message", ReadFailed);
        }
    } else if (Is(command, code::ReadFingerprintMessage)) {
        if (card_) {
            const auto data = frame::FingerprintMessageData(card_->textLength, card_->text, card_->photoLength,
                                                            card_->photo, card_->fingerprintsLength,
                                                            card_->fingerprints);
            answer("read text, photo and fingerprints", Success, data);
        } else {
            answer("read text, photo and fingerprints", ReadFailed);
        }
    } else if (Is(command, code::ReadAppendedAddress)) {
        if (card_) answer("read appended address", Success, card_->appendedAddress);
        else answer("read appended address", ReadFailed);
    } else if (command.data.empty() && command.cmd == code::SetLineSpeed && command.para <= 0x04) {
        // A pseudo-terminal has no speed to change.
        answer("set line speed", Success);
    } else {
        // The name of an unknown command carries its cmd and para bytes in hex.
        answer(("unknown command " + simreader::HexByte(command.cmd) + " " + simreader::HexByte(command.para)).c_str(), UnknownCommand);
    }
    return out;
}

std::vector<Transmission> EmulatedReader::Receive(std::span<const std::uint8_t> bytes, Clock::time_point now,
                                                  std::vector<std::string>& log) {
    // A partial frame left for more than 500 ms is dropped before the new bytes are added, so its
    // tail cannot start the next command.
    if (!input_.empty() && now - lastInput_ > StaleInput) input_.clear();
    lastInput_ = now;
    // At most MaxInput bytes of one chunk are kept.
    input_.insert(input_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(bytes.size(), MaxInput)));

    std::vector<Transmission> out;
    // Each pass answers one frame from the front of input_, until a scan finds nothing more to
    // answer.
    for (;;) {
        const frame::Scan scan = frame::ScanFrame(input_, frame::CommandLimits);
        // On NoPreamble or Incomplete only the bytes before scan.start are dropped; the possible
        // start of a frame stays for the next read.
        std::size_t used = scan.start;
        std::string said;
        switch (scan.status) {
        case frame::Status::NoPreamble:
        case frame::Status::Incomplete:
            break;
        case frame::Status::Complete:
            out.push_back(AnswerCommand(scan.body, said));
            used = scan.end;
            break;
        case frame::Status::BadChecksum:
            out.push_back(Answer(ChecksumError, {}, said));
            said = "bad checksum -> " + said;
            used = scan.end;
            break;
        case frame::Status::BadLength:
            // The claimed end may never come; what is here of the frame goes.
            out.push_back(Answer(LengthError, {}, said));
            said = "bad length -> " + said;
            // The claimed end may lie past the buffer, so the cut is limited to what has arrived.
            used = std::min(scan.end, input_.size());
            break;
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
        // An empty said means no frame was answered on this pass, so the loop ends.
        if (said.empty()) break;
        log.push_back(said);
    }
    // Only a frame's start is ever kept; noise longer than any command goes.
    if (input_.size() > MaxInput) input_.clear();
    // Answers are returned in the order their frames arrived.
    return out;
}

}  // namespace emulator
