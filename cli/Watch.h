// Polling the reader for cards as they are placed: one record per placing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/CardReading.h"
#include "cli/Stop.h"

namespace cardreader::cli {

inline constexpr std::chrono::milliseconds PollInterval{300};

struct WatchStep {
    std::optional<Json> record;
    std::string problem;  // a fault worth a line on stderr, empty otherwise
    bool paused = false;  // the find call already waited out the interval
    bool removed = false; // the field is empty again after a card was handled
    std::vector<std::uint8_t> jpeg;  // the record's photo, as just encoded
};

class Watcher {
public:
    explicit Watcher(CardReading& reading) : reading_(reading) {}

    // One find call, and the read when a card has newly been placed.
    WatchStep Poll();

private:
    WatchStep Report(const Attempt& attempt);

    CardReading& reading_;
    // A card counts as new after a find saw the field empty. A fault of the
    // reader meanwhile says nothing about whether it was lifted, so the card
    // found after one is read again, and printed only if it is another.
    bool cardHandled_ = false;
    bool faultSinceRead_ = false;
    std::optional<Json> lastRecord_;  // since the field was last seen empty
    std::string lastProblem_;
};

// What the service's watch adds to --watch's: the same loop, shared by every stream.
struct WatchShare {
    // Asked before each poll; false ends the loop (the last stream has gone).
    std::function<bool()> keepGoing;
    // Held around each poll, so the service's reads take the reader in turn.
    std::timed_mutex* reader = nullptr;
    // Wait the interval after every step, the find's included: the
    // service's find does not pause, so that the reader is free meanwhile.
    bool waitEveryStep = false;
};

// Polls until stop is requested or emit returns false, every PollInterval,
// handing each step on; stop is looked at only between two calls into the
// reader. What a step throws is said on stderr and the loop goes on.
void RunWatch(CardReading& reading, StopFlag& stop, const std::function<bool(const WatchStep&)>& emit,
              const WatchShare& share = {});

}  // namespace cardreader::cli
