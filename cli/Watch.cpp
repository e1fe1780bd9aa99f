// The watch loop.
#include "cli/Watch.h"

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
    const Attempt found = session_.Find();
    if (found.status == ExitStatus::NoCard) {
        WatchStep step;
        step.removed = cardHandled_;
        cardHandled_ = false;
        lastProblem_.clear();
        step.paused = true;
        return step;
    }
    if (found.status != ExitStatus::CardRead || cardHandled_) return Report(found);

    const Attempt read = session_.ReadFoundCard();
    // A card whose select or read failed is tried again at the next poll; one
    // that was read, or whose field cannot be decoded, stays handled until lifted.
    cardHandled_ = read.status != ExitStatus::CardNotRead;
    return Report(read);
}

void RunWatch(Session& session, StopFlag& stop, const std::function<void(const WatchStep&)>& emit) {
    Watcher watcher(session);
    while (!stop.Requested()) {
        const WatchStep step = watcher.Poll();
        emit(step);
        if (!step.paused) stop.WaitFor(PollInterval);
    }
}

}  // namespace cardreader::cli
