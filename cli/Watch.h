// Polling the reader for cards as they are placed: one record per placing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/CardReading.h"
#include "cli/Stop.h"
#include "reading/ReaderSession.h"

namespace cardreader::cli {

inline constexpr std::chrono::milliseconds PollInterval{300};

struct WatchStep {
    std::optional<Json> record;
    std::string problem;  // a fault worth a line on stderr, empty otherwise
    std::string note;     // the read's line that changes nothing else (Attempt::note)
    std::vector<std::string> remarks;  // the find's and the read's (Attempt::remarks)
    bool paused = false;  // the find call already waited out the interval
    bool removed = false; // the field is empty again after a card was handled
    std::vector<std::uint8_t> jpeg;  // the record's photo, as just encoded
};

// What --watch and the service's streams share: which tick to ask for next,
// and what a tick came to as a step.
class Watcher {
public:
    // options: each read's, and whether the find pauses after no card;
    // simulated: the reader is our stand-in (Reader::Simulated), said in each record.
    Watcher(const ReadOptions& options, bool simulated) : options_(options), simulated_(simulated) {}

    // A find, and the read of the card it finds unless that is the card
    // handled already.
    WatchTick NextTick() const;
    WatchStep Step(const TickResult& tick);
    // The next tick, waited for on the session, as a step.
    WatchStep Poll(ReaderSession& session) { return Step(session.Find(NextTick())); }

private:
    WatchStep Report(const Attempt& attempt);

    ReadOptions options_;
    bool simulated_;
    // A card counts as new after a find saw the field empty. A fault of the
    // reader meanwhile says nothing about whether it was lifted, so the card
    // found after one is read again, and printed only if it is another.
    bool cardHandled_ = false;
    bool faultSinceRead_ = false;
    std::optional<Json> lastRecord_;  // since the field was last seen empty
    std::string lastProblem_;
};

// Polls until stop is requested or emit returns false, every PollInterval
// (a find that saw no card has waited it out already), handing each step
// on; stop is looked at only between two calls into the reader. What a step
// throws is said on stderr and the loop goes on.
void RunWatch(ReaderSession& session, const ReadOptions& options, StopFlag& stop,
              const std::function<bool(const WatchStep&)>& emit);

}  // namespace cardreader::cli
