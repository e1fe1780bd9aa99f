// Read results as exit statuses, records and English lines.
#include "cli/Outcome.h"

#include <cstdio>

#include "cli/Messages.h"
#include "cli/Record.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

namespace {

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

ExitStatus StatusOf(const ReadResult& result) {
    switch (result.outcome) {
        case ReadOutcome::NoCard: return ExitStatus::NoCard;
        case ReadOutcome::Timeout: return ExitStatus::Timeout;
        case ReadOutcome::ReaderUnusable: return ExitStatus::ReaderUnusable;
        case ReadOutcome::SelectFailed:
        case ReadOutcome::ReadFailed:
        case ReadOutcome::TextTruncated: return ExitStatus::CardNotRead;
        case ReadOutcome::KindNotRead: return ExitStatus::KindNotDecoded;
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    if (FingerprintsRefused(result)) return ExitStatus::CardNotRead;
    if (result.notDecoded) return ExitStatus::FieldNotDecoded;
    // The texts are the card's all the same: the record goes out, photo null.
    if (result.photo.kind == PhotoOutcome::Kind::Failed) return ExitStatus::PhotoFailed;
    return ExitStatus::CardRead;
}

std::string ProblemOf(const ReadResult& result) {
    // The call succeeded; what it returned is the fault, and the length says it.
    if (result.outcome == ReadOutcome::TextTruncated) return messages::TextCut(result.textLength, CardTextSize);
    if (result.outcome == ReadOutcome::KindNotRead)
        return std::string(result.details.kind == CardKind::ForeignPermanent2023
                               ? messages::ForeignPermanent2023NotDecoded
                               : messages::KindNotDecoded);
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

std::string ModuleIdNote(const ModuleId& id) {
    if (id.outcome == ExtraOutcome::Failed)
        return messages::ModuleIdFailed(ReaderCallName(ReaderCall::GetSAMIDToStr), Hex(id.code));
    if (id.outcome == ExtraOutcome::Refused) return std::string(messages::ModuleIdRefused);
    return {};
}

Attempt AttemptOf(const ReadResult& result, bool simulated) {
    Attempt attempt;
    attempt.status = StatusOf(result);
    attempt.problem = ProblemOf(result);
    const bool record = attempt.status == ExitStatus::CardRead || attempt.status == ExitStatus::PhotoFailed;
    if (result.outcome == ReadOutcome::CardRead && record) {
        attempt.record = CardRecord(result, simulated);
        attempt.note = AppendedAddressNote(result);
    }
    if (result.photo.kind == PhotoOutcome::Kind::Saved) attempt.jpeg = result.photo.files.jpeg;
    return attempt;
}

int HttpStatusOf(ExitStatus status) {
    switch (status) {
        case ExitStatus::CardRead:
        case ExitStatus::PhotoFailed: return 200;
        case ExitStatus::NoCard: return 404;
        case ExitStatus::Timeout: return 504;
        case ExitStatus::ReaderUnusable: return 503;
        case ExitStatus::CardNotRead:
        case ExitStatus::FieldNotDecoded:
        case ExitStatus::KindNotDecoded:
        case ExitStatus::StartupFailed:
        case ExitStatus::Usage:
        case ExitStatus::OutputFailed: break;
    }
    return 422;
}

}  // namespace cardreader::cli
