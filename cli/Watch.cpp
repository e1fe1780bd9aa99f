// The watch loop.
#include "cli/Watch.h"

#include "cli/Diagnostics.h"
#include "cli/Messages.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

WatchStep Watcher::Report(const Attempt& attempt) {
    WatchStep step;
    step.record = attempt.record;
    step.jpeg = attempt.jpeg;
    // The same fault every 300 ms would bury everything else on stderr.
    if (attempt.problem != lastProblem_) step.problem = attempt.problem;
    lastProblem_ = attempt.problem;
    return step;
}

WatchStep Watcher::Poll() {
    const Attempt found = reading_.Find();
    if (found.status == ExitStatus::NoCard) {
        WatchStep step;
        step.removed = cardHandled_;
        cardHandled_ = false;
        faultSinceRead_ = false;
        lastRecord_.reset();
        lastProblem_.clear();
        step.paused = true;
        return step;
    }
    if (found.status != ExitStatus::CardRead) {
        faultSinceRead_ = true;
        return Report(found);
    }
    if (cardHandled_ && !faultSinceRead_) return Report(found);

    Attempt read = reading_.ReadFoundCard();
    // A card whose select or read failed is tried again at the next poll; one
    // that was read, or whose field cannot be decoded, stays handled until lifted.
    if (read.status == ExitStatus::CardNotRead) {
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

void RunWatch(CardReading& reading, StopFlag& stop, const std::function<bool(const WatchStep&)>& emit,
              const WatchShare& share) {
    Watcher watcher(reading);
    while (!stop.Requested()) {
        bool paused = false;
        try {
            if (share.keepGoing && !share.keepGoing()) return;
            WatchStep step;
            if (share.reader != nullptr) {
                std::lock_guard lock(*share.reader);
                step = watcher.Poll();
            } else {
                step = watcher.Poll();
            }
            if (!emit(step)) return;
            paused = step.paused && !share.waitEveryStep;
        } catch (const std::exception& error) {
            // Out of memory for a moment, say: the next poll may well succeed.
            PrintDiagnostic(ReportedText(messages::WatchFailed(error.what())));
        }
        if (!paused) stop.WaitFor(PollInterval);
    }
}

}  // namespace cardreader::cli
