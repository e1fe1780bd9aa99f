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
        case ReadOutcome::ReadFailed:
        case ReadOutcome::KindNotRead: return messages::CardNotRead;
        case ReadOutcome::TextTruncated:
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    return {};
}

bool ReaderDone(const ReadResult& result) {
    return result.outcome == ReadOutcome::CardRead || result.outcome == ReadOutcome::CardFound;
}

}  // namespace

ExitStatus StatusOf(const ReadResult& result) {
    switch (result.outcome) {
        case ReadOutcome::NoCard: return ExitStatus::NoCard;
        case ReadOutcome::Timeout: return ExitStatus::Timeout;
        case ReadOutcome::ReaderUnusable: return ExitStatus::ReaderUnusable;
        case ReadOutcome::SelectFailed:
        case ReadOutcome::ReadFailed:
        case ReadOutcome::TextTruncated:
        case ReadOutcome::KindNotRead: return ExitStatus::CardNotRead;
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    if (result.notDecoded) return ExitStatus::FieldNotDecoded;
    // The texts are the card's all the same: the record goes out, photo null.
    if (result.photo.kind == PhotoOutcome::Kind::Failed) return ExitStatus::PhotoFailed;
    return ExitStatus::CardRead;
}

std::string ProblemOf(const ReadResult& result) {
    // The call succeeded; what it returned is the fault, and the length says it.
    if (result.outcome == ReadOutcome::TextTruncated) return messages::TextCut(result.textLength, CardTextSize);
    if (!ReaderDone(result)) {
        // The raw code as the vendor's documentation lists it, so a field
        // report says what the device said; negative codes print as their
        // 32-bit pattern.
        char code[16];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned int>(result.code));
        return std::string(Sentence(result.outcome)) + " (" + std::string(ReaderCallName(result.call)) + " returned " +
               code + ")";
    }
    if (result.notDecoded) return messages::FieldNotDecoded(ReportedText(*result.notDecoded));
    if (result.photo.kind == PhotoOutcome::Kind::Failed)
        return messages::PhotoFailed(ReportedText(result.photo.message));
    return {};
}

Attempt AttemptOf(const ReadResult& result) {
    Attempt attempt;
    attempt.status = StatusOf(result);
    attempt.problem = ProblemOf(result);
    if (result.outcome == ReadOutcome::CardRead && !result.notDecoded) attempt.record = CardRecord(result);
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
        case ExitStatus::StartupFailed:
        case ExitStatus::Usage:
        case ExitStatus::OutputFailed: break;
    }
    return 422;
}

}  // namespace cardreader::cli
