// Read results as exit statuses, records and English lines.
#include "cli/Outcome.h"

#include <cstdio>

#include "cli/Messages.h"
#include "cli/Record.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

namespace {

// Only the outcomes where the reader or the call failed have a fixed sentence. The others return
// an empty view, because ProblemOf words them itself or finds nothing wrong.
std::string_view Sentence(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::NoCard: return messages::NoCardOnReader;
        case ReadOutcome::Timeout: return messages::ReaderTimedOut;
        case ReadOutcome::ReaderUnusable: return messages::ReaderNotUsable;
        case ReadOutcome::SelectFailed: return messages::CardNotSelected;
        case ReadOutcome::ReadFailed: return messages::CardNotRead;
        case ReadOutcome::KindNotRead:
        case ReadOutcome::TextTruncated:
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    return {};
}

bool ReaderDone(const ReadResult& result) {
    return result.outcome == ReadOutcome::CardRead || result.outcome == ReadOutcome::CardFound;
}

// The raw code as the vendor's documentation lists it, so a field report
// says what the device said; negative codes print as their 32-bit pattern.
std::string Hex(int code) {
    // Sixteen bytes hold "0x", up to eight hex digits and the terminator. For example, 5 prints as
    // 0x05 and -1 prints as 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned int>(code));
    return text;
}

// The fingerprints were asked for and the library's answer cannot be right:
// handing on the card without them would pass for a card that has none.
bool FingerprintsRefused(const ReadResult& result) {
    return result.outcome == ReadOutcome::CardRead && result.fingerprints.outcome == ExtraOutcome::Refused;
}

}  // namespace

// Reader outcomes are settled first. A card that was read is then checked in a fixed order:
// refused fingerprints, an undecoded field, then a failed photo. A card with an undecoded field
// and a failed photo is therefore FieldNotDecoded.
ReadStatus StatusOf(const ReadResult& result) {
    switch (result.outcome) {
        case ReadOutcome::NoCard: return ReadStatus::NoCard;
        case ReadOutcome::Timeout: return ReadStatus::Timeout;
        case ReadOutcome::ReaderUnusable: return ReadStatus::ReaderUnusable;
        case ReadOutcome::SelectFailed:
        case ReadOutcome::ReadFailed:
        case ReadOutcome::TextTruncated: return ReadStatus::CardNotRead;
        case ReadOutcome::KindNotRead: return ReadStatus::KindNotDecoded;
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    // Refused fingerprints outrank every later check, so the card counts as not read even when its
    // texts and photo came through.
    if (FingerprintsRefused(result)) return ReadStatus::CardNotRead;
    if (result.notDecoded) return ReadStatus::FieldNotDecoded;
    // The texts are the card's all the same: the record goes out, photo null.
    if (result.photo.kind == PhotoOutcome::Kind::Failed) return ReadStatus::PhotoFailed;
    return ReadStatus::CardRead;
}

// The checks run in the same order as StatusOf, so the sentence always explains the status that
// was chosen.
std::string ProblemOf(const ReadResult& result) {
    // The call succeeded; what it returned is the fault, and the length says it.
    if (result.outcome == ReadOutcome::TextTruncated) return messages::TextCut(result.textLength, CardTextSize);
    if (result.outcome == ReadOutcome::KindNotRead)
        return std::string(result.details.kind == CardKind::ForeignPermanent2023
                               ? messages::ForeignPermanent2023NotDecoded
                               : messages::KindNotDecoded);
    // For example, a reader that timed out gives the timeout sentence followed by "(" plus the
    // call's name, " returned 0x05)" when the code is 5.
    if (!ReaderDone(result))
        return std::string(Sentence(result.outcome)) + " (" + std::string(ReaderCallName(result.call)) + " returned " +
               Hex(result.code) + ")";
    if (FingerprintsRefused(result)) return messages::FingerprintsRefused(result.fingerprints.length);
    if (result.notDecoded) return messages::FieldNotDecoded(ReportedText(*result.notDecoded));
    if (result.photo.kind == PhotoOutcome::Kind::Failed)
        return messages::PhotoFailed(ReportedText(result.photo.message));
    return {};
}

std::string AppendedAddressNote(const ReadResult& result) {
    const AppendedAddress& address = result.appendedAddress;
    if (address.outcome == ExtraOutcome::Failed)
        return messages::AppendedAddressFailed(ReaderCallName(ReaderCall::ReadNewAppMsg), Hex(address.code));
    if (address.outcome == ExtraOutcome::Refused) return messages::AppendedAddressRefused(address.length);
    return {};
}

// This follows the same pattern as AppendedAddressNote: a failed call is named with its hex code,
// a refused answer has its own line, and anything else gives no line.
std::string ModuleIdNote(const ModuleId& id) {
    if (id.outcome == ExtraOutcome::Failed)
        return messages::ModuleIdFailed(ReaderCallName(ReaderCall::GetSAMIDToStr), Hex(id.code));
    if (id.outcome == ExtraOutcome::Refused) return std::string(messages::ModuleIdRefused);
    return {};
}

std::vector<std::string> RemarksOf(const std::vector<Overrun>& overruns) {
    std::vector<std::string> remarks;
    for (const Overrun& overrun : overruns) remarks.push_back(OverrunText(overrun));
    return remarks;
}

Attempt AttemptOf(const ReadResult& result, bool simulated) {
    Attempt attempt;
    attempt.status = StatusOf(result);
    attempt.problem = ProblemOf(result);
    attempt.remarks = RemarksOf(result.overruns);
    // PhotoFailed still carries a record, with the photo null, because the card's texts were read.
    const bool record = attempt.status == ReadStatus::CardRead || attempt.status == ReadStatus::PhotoFailed;
    // A Find that found a card has status CardRead but outcome CardFound, so it gets no record and
    // no appended-address note.
    if (result.outcome == ReadOutcome::CardRead && record) {
        attempt.record = CardRecord(result, simulated);
        attempt.note = AppendedAddressNote(result);
    }
    // The JPEG is kept whenever the photo was saved, whether or not a record was built.
    if (result.photo.kind == PhotoOutcome::Kind::Saved) attempt.jpeg = result.photo.files.jpeg;
    return attempt;
}

// A read that produced a record answers 200 even if its photo failed. Other failures map to 404,
// 504, 503 or 422.
int HttpStatusOf(ReadStatus status) {
    switch (status) {
        case ReadStatus::CardRead:
        case ReadStatus::PhotoFailed: return 200;
        case ReadStatus::NoCard: return 404;
        case ReadStatus::Timeout: return 504;
        case ReadStatus::ReaderUnusable: return 503;
        case ReadStatus::CardNotRead:
        case ReadStatus::FieldNotDecoded:
        case ReadStatus::KindNotDecoded: return 422;
    }
    // This is reached only for a value outside the named statuses, which is treated as a card that
    // was not read.
    return 422;
}

}  // namespace cardreader::cli
