// Reading and checking the simulated reader's environment variables.

#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Text.h"

namespace simreader {
namespace {

constexpr std::chrono::milliseconds MaxDelay{60000};

// A misspelt fault must not pass for a working reader, so it makes the
// reader unusable, and Tell says why.
Fault ParseFault(std::string_view variable, std::string_view word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "none") return Fault::None;
    if (lower == "nocard") return Fault::NoCard;
    if (lower == "timeout") return Fault::Timeout;
    if (lower == "unusable") return Fault::Unusable;
    if (lower == "select") return Fault::Select;
    if (lower == "read") return Fault::Read;
    Tell(std::string(variable) + ": unknown fault '" + std::string(word) +
         "' (known: none, nocard, timeout, unusable, select, read); the reader acts as unusable");
    return Fault::Unusable;
}

std::optional<std::string_view> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

// A number of milliseconds up to MaxDelay; anything that is not one is told
// and gives `fallback`.
std::chrono::milliseconds MillisecondsSetting(const char* name, std::chrono::milliseconds fallback,
                                              std::string_view fallbackWords) {
    const auto value = Variable(name);
    if (!value) return fallback;
    const std::string_view digits = Trim(*value);
    unsigned long long ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        Tell(std::string(name) + ": '" + std::string(*value) + "' is not a number of milliseconds; " +
             std::string(fallbackWords));
        return fallback;
    }
    if (ec == std::errc::result_out_of_range || ms > static_cast<unsigned long long>(MaxDelay.count())) {
        Tell(std::string(name) + ": " + std::string(*value) + " is more than 60000; waiting 60000 ms");
        return MaxDelay;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

Fault FaultSetting() {
    const auto value = Variable("SIMREADER_FAULT");
    if (!value || Trim(*value).empty()) return Fault::None;
    return ParseFault("SIMREADER_FAULT", Trim(*value));
}

std::optional<std::string> SequenceSetting() {
    const auto value = Variable("SIMREADER_SEQUENCE");
    if (!value || Trim(*value).empty()) return std::nullopt;
    return std::string(*value);
}

std::vector<Fault> ParseSequence(std::string_view text) {
    std::vector<Fault> faults;
    while (true) {
        const auto comma = text.find(',');
        faults.push_back(ParseFault("SIMREADER_SEQUENCE", Trim(text.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return faults;
}

bool ExtraFails(Extra call) {
    const auto value = Variable("SIMREADER_FAIL");
    if (!value) return false;
    std::string_view rest = *value;
    bool named = false;
    while (!named) {
        const auto comma = rest.find(',');
        std::string word(Trim(rest.substr(0, comma)));
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word == "fingerprints") named = call == Extra::Fingerprints;
        else if (word == "appended_address") named = call == Extra::AppendedAddress;
        else if (word == "sam_id") named = call == Extra::SamId;
        else if (!word.empty() && word != "none") {
            Tell("SIMREADER_FAIL: unknown call '" + word +
                 "' (known: fingerprints, appended_address, sam_id, none); every one of them fails");
            return true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return named;
}

std::chrono::milliseconds DelaySetting() {
    return MillisecondsSetting("SIMREADER_DELAY_MS", std::chrono::milliseconds::zero(), "no delay");
}

std::optional<std::filesystem::path> CardSetting() {
    const auto value = Variable("SIMREADER_CARD");
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::string> SerialSetting() {
    const auto value = Variable("SIMREADER_SERIAL");
    if (!value || Trim(*value).empty()) return std::nullopt;
    return std::string(*value);
}

std::chrono::milliseconds SerialTimeoutSetting() {
    constexpr std::chrono::milliseconds standard{1000};
    const auto timeout = MillisecondsSetting("SIMREADER_SERIAL_TIMEOUT_MS", standard, "waiting 1000 ms");
    // No wait at all would make every answer late.
    return timeout.count() > 0 ? timeout : std::chrono::milliseconds{1};
}

void Tell(const std::string& problem) {
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::lock_guard lock(mutex);
    // A soak run over many distinct broken files must not grow this forever;
    // starting over costs a repeated line at worst.
    if (told.size() >= 1000) told.clear();
    if (told.insert(problem).second) std::fprintf(stderr, "simreader: %s\n", problem.c_str());
}

}  // namespace simreader
