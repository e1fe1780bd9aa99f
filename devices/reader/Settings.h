// The simulated reader's environment variables. They are read afresh on every
// call, so a test or a soak run can change them between calls with setenv.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simreader {

enum class Fault { None, NoCard, Timeout, Unusable, Select, Read };

// SIMREADER_FAULT; unset or empty is Fault::None.
Fault FaultSetting();

// SIMREADER_SEQUENCE as given, when set and not blank.
std::optional<std::string> SequenceSetting();

// The comma-separated fault words of a sequence, in order.
std::vector<Fault> ParseSequence(std::string_view text);

// The calls beyond the base read, which SIMREADER_FAIL can make fail one by
// one while the rest of the reader works.
enum class Extra { Fingerprints, AppendedAddress, SamId };

// Whether SIMREADER_FAIL names the call; a word it does not know fails them
// all, so that a misspelt setting never passes for a working reader.
bool ExtraFails(Extra call);

// SIMREADER_DELAY_MS, zero when unset.
std::chrono::milliseconds DelaySetting();

// SIMREADER_CARD, when set and not empty.
std::optional<std::filesystem::path> CardSetting();

// SIMREADER_SERIAL, when set and not blank: the serial device to drive a
// reader on instead of simulating one.
std::optional<std::string> SerialSetting();

// SIMREADER_SERIAL_TIMEOUT_MS: how long to wait for an answer once a command
// is written; 1000 ms when unset, at least 1 and at most 60000.
std::chrono::milliseconds SerialTimeoutSetting();

// One line on stderr the first time a problem is seen: a soak run with a
// broken card file would otherwise bury everything else in repeats.
void Tell(const std::string& problem);

}  // namespace simreader
