// The watch loop.
#include "cli/Watch.h"

#include "cli/Diagnostics.h"
#include "cli/Messages.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

WatchTick Watcher::NextTick() const { return WatchTick{options_, !cardHandled_ || faultSinceRead_}; }

WatchStep Watcher::Report(const Attempt& attempt) {
    WatchStep step;
    step.record = attempt.record;
    step.jpeg = attempt.jpeg;
    step.remarks = attempt.remarks;
    // Only a read has one, and a card lying there is not read again.
    step.note = attempt.note;
    // The same fault every 300 ms would bury everything else on stderr.
    if (attempt.problem != lastProblem_) step.problem = attempt.problem;
    lastProblem_ = attempt.problem;
    return step;
}

WatchStep Watcher::Step(const TickResult& tick) {
    const Attempt found = AttemptOf(tick.found, simulated_);
    if (found.status == ReadStatus::NoCard) {
        WatchStep step;
        step.removed = cardHandled_;
        cardHandled_ = false;
        faultSinceRead_ = false;
        lastRecord_.reset();
        lastProblem_.clear();
        step.paused = options_.noCard == NoCardWait::Paused;
        step.remarks = found.remarks;
        return step;
    }
    if (found.status != ReadStatus::CardRead) {
        faultSinceRead_ = true;
        return Report(found);
    }
    // The card handled lies there still.
    if (!tick.read) return Report(found);

    Attempt read = AttemptOf(*tick.read, simulated_);
    read.remarks.insert(read.remarks.begin(), found.remarks.begin(), found.remarks.end());
    // A card whose select or read failed is tried again at the next poll; one
    // that was read, or whose field cannot be decoded, stays handled until lifted.
    if (read.status == ReadStatus::CardNotRead) {
        faultSinceRead_ = true;
        return Report(read);
    }
    cardHandled_ = true;
    faultSinceRead_ = false;
    if (read.record) {
        if (read.record == lastRecord_) {
            read.record.reset();
            read.jpeg.clear();
        } else {
            lastRecord_ = read.record;
        }
    }
    return Report(read);
}

void RunWatch(ReaderSession& session, const ReadOptions& options, StopFlag& stop,
              const std::function<bool(const WatchStep&)>& emit) {
    Watcher watcher(options, session.reader().Simulated());
    while (!stop.Requested()) {
        bool paused = false;
        try {
            const WatchStep step = watcher.Poll(session);
            if (!emit(step)) return;
            paused = step.paused;
        } catch (const std::exception& error) {
            // Out of memory for a moment, say: the next poll may well succeed.
            PrintDiagnostic(ReportedText(messages::WatchFailed(error.what())));
        }
        if (!paused) stop.WaitFor(PollInterval);
    }
}

}  // namespace cardreader::cli
