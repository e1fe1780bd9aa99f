// Reader outcomes as exit statuses and English lines.
#include "cli/Outcome.h"

#include <cstdio>

#include "carddata/CardText.h"
#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

std::string_view Sentence(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::NoCard: return messages::NoCard;
        case ReadOutcome::Timeout: return messages::Timeout;
        case ReadOutcome::ReaderUnusable: return messages::ReaderUnusable;
        case ReadOutcome::SelectFailed: return messages::SelectFailed;
        case ReadOutcome::ReadFailed: return messages::ReadFailed;
        case ReadOutcome::TextTruncated:
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    return {};
}

const char* CallOf(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::SelectFailed: return "SDT_SelectIDCard";
        case ReadOutcome::ReadFailed:
        case ReadOutcome::TextTruncated:
        case ReadOutcome::CardRead: return "SDT_ReadBaseMsg";
        default: return "SDT_StartFindIDCard";
    }
}

}  // namespace

ExitStatus StatusOf(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::NoCard: return ExitStatus::NoCard;
        case ReadOutcome::Timeout: return ExitStatus::Timeout;
        case ReadOutcome::ReaderUnusable: return ExitStatus::ReaderUnusable;
        case ReadOutcome::SelectFailed:
        case ReadOutcome::ReadFailed:
        case ReadOutcome::TextTruncated: return ExitStatus::CardNotRead;
        case ReadOutcome::CardRead:
        case ReadOutcome::CardFound: break;
    }
    return ExitStatus::CardRead;
}

std::string ReaderProblem(ReadResult result) {
    // The call succeeded; what it returned is the fault, and the length says it.
    if (result.outcome == ReadOutcome::TextTruncated) return messages::TextCut(result.textLength, CardTextSize);
    // The raw code as the vendor's documentation lists it, so a field report
    // says what the device said; negative codes print as their 32-bit pattern.
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned int>(result.code));
    return std::string(Sentence(result.outcome)) + " (" + CallOf(result.outcome) + " returned " + code + ")";
}

}  // namespace cardreader::cli
