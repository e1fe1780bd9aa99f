// The reader's session: jobs one at a time in the order asked, on the
// session's thread or a waiter's own, withdrawn, refused once stopping, and a
// thread that cannot be started reported to the job that needed it.
#include "reading/ReaderSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/CardBlock.h"
#include "support/RecordingView.h"

namespace cardreader {
namespace {

using namespace std::chrono_literals;
using test::CardBlock;

// Only hangs are bounded by this; nothing waits it out.
constexpr auto Hang = 30s;

// A reader whose find can be held at a gate: a test knows when a job is
// inside the reader and decides when it leaves.
class GatedReader : public Reader {
public:
    int StartFindIDCard(int, unsigned char*, int) override {
        std::unique_lock lock(mutex_);
        finds_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        if (throwInFind_) throw std::runtime_error("out of memory for a moment");
        return find_;
    }
    int SelectIDCard(int, unsigned char*, int) override { return ReaderSuccess; }
    int ReadBaseMsg(int, unsigned char* text, unsigned int* textLength, unsigned char*, unsigned int* photoLength,
                    int) override {
        const auto block = CardBlock::Sample().bytes;
        std::memcpy(text, block.data(), block.size());
        *textLength = static_cast<unsigned int>(block.size());
        *photoLength = 0;
        std::lock_guard lock(mutex_);
        ++reads_;
        return ReaderSuccess;
    }

    void Close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Answer(int find) {
        std::lock_guard lock(mutex_);
        find_ = find;
    }
    void ThrowInFind(bool yes) {
        std::lock_guard lock(mutex_);
        throwInFind_ = yes;
    }
    // Waits until `count` finds have begun; false on a hang.
    bool WaitForFinds(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Hang, [&] { return finds_.size() >= count; });
    }
    std::vector<std::thread::id> finds() {
        std::lock_guard lock(mutex_);
        return finds_;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool throwInFind_ = false;
    int find_ = FindCardFound;
    std::vector<std::thread::id> finds_;
    int reads_ = 0;
};

// What handed-on jobs came to, in the order they ended.
class Ends {
public:
    template <class T>
    ReaderSession::Handler<T> Record(int job) {
        return [this, job](JobEnd<T> end) {
            std::lock_guard lock(mutex_);
            ended_.push_back({job, end.NotBegun() ? "not begun" : end.thrown ? "threw" : "done"});
            changed_.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Hang, [&] { return ended_.size() >= count; });
    }
    std::vector<std::pair<int, std::string>> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> ended_;
};

const ReadOptions NoPhoto{.photo = PhotoRead::Skipped};

void NoPause(std::chrono::milliseconds) {}

TEST(ReaderSession, JobsHandedOnRunOneAtATimeInTheOrderAsked) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    reader.Close();
    const auto first = session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(1));
    ASSERT_TRUE(reader.WaitForFinds(1));
    session.Identify(&ReaderSession::RunHere, ends.Record<ReaderIdentity>(2));
    session.Find(WatchTick{NoPhoto, true}, &ReaderSession::RunHere, ends.Record<TickResult>(3));
    // The first holds the reader: nobody else is inside it.
    EXPECT_EQ(reader.finds().size(), 1u);
    EXPECT_TRUE(ends.ended().empty());
    // Began at once, on an idle session: it cannot be withdrawn.
    EXPECT_FALSE(first->Withdraw());

    reader.Open();
    ASSERT_TRUE(ends.WaitFor(3));
    EXPECT_EQ(ends.ended(), (std::vector<std::pair<int, std::string>>{{1, "done"}, {2, "done"}, {3, "done"}}));
    EXPECT_EQ(reader.reads(), 2);
    // None of it on the caller's thread.
    for (const std::thread::id id : reader.finds()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ReaderSession, AWaiterRunsItsJobOnItsOwnThreadAfterThoseAskedBefore) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    reader.Close();
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(1));
    ASSERT_TRUE(reader.WaitForFinds(1));
    auto waited = std::async(std::launch::async, [&] {
        return std::pair(session.Read(NoPhoto).outcome, std::this_thread::get_id());
    });
    // The waiter has not reached the reader while the first job holds it.
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(reader.finds().size(), 1u);
    reader.Open();
    ASSERT_EQ(waited.wait_for(Hang), std::future_status::ready);
    const auto [outcome, waiter] = waited.get();
    EXPECT_EQ(outcome, ReadOutcome::CardRead);
    ASSERT_EQ(reader.finds().size(), 2u);
    EXPECT_EQ(reader.finds()[1], waiter);
    EXPECT_EQ(ends.ended().size(), 1u);
}

TEST(ReaderSession, AFrontEndThatOnlyWaitsStartsNoThreadAndItsViewIsToldOnItsOwn) {
    GatedReader reader;
    ReaderSession session(reader, nullptr, &NoPause);
    session.SetThreadStarter([](std::function<void()>) -> std::thread { throw std::runtime_error("no thread"); });
    test::RecordingView view;
    EXPECT_EQ(session.Read(ReadOptions{}, view).outcome, ReadOutcome::CardRead);
    EXPECT_EQ(view.texts[static_cast<std::size_t>(Display::Name)], "张三");
    EXPECT_EQ(session.Find(WatchTick{NoPhoto, false}).read, std::nullopt);
    EXPECT_TRUE(session.Identify().moduleId);
    EXPECT_EQ(reader.finds(), std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(ReaderSession, AWithdrawnJobNeverRunsAndLetsGoOfItsHandlerAtOnce) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    reader.Close();
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(1));
    ASSERT_TRUE(reader.WaitForFinds(1));
    const auto held = std::make_shared<int>(0);
    const auto queued = session.Read(NoPhoto, &ReaderSession::RunHere,
                                     [held, record = ends.Record<ReadResult>(2)](JobEnd<ReadResult> end) {
                                         record(std::move(end));
                                     });
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_TRUE(queued->Withdraw());
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(queued->Withdraw());
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(3));
    reader.Open();
    ASSERT_TRUE(ends.WaitFor(2));
    EXPECT_EQ(ends.ended(), (std::vector<std::pair<int, std::string>>{{1, "done"}, {3, "done"}}));
    EXPECT_EQ(reader.finds().size(), 2u);
}

TEST(ReaderSession, OnceStoppingWhatHadNotBegunEndsNotBegunAndWhatHadEndsAsItWould) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    std::atomic<bool> stopping{false};
    session.EndUnbegunWhen([&] { return stopping.load(); });
    reader.Close();
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(1));
    ASSERT_TRUE(reader.WaitForFinds(1));
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(2));
    stopping = true;
    session.Identify(&ReaderSession::RunHere, ends.Record<ReaderIdentity>(3));
    reader.Open();
    ASSERT_TRUE(ends.WaitFor(3));
    EXPECT_EQ(ends.ended(),
              (std::vector<std::pair<int, std::string>>{{1, "done"}, {2, "not begun"}, {3, "not begun"}}));
    // A waiter is never refused.
    EXPECT_EQ(session.Read(NoPhoto).outcome, ReadOutcome::CardRead);
}

TEST(ReaderSession, AJobThatThrowsEndsSoAndTheNextOneRuns) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    reader.ThrowInFind(true);
    std::exception_ptr thrown;
    session.Read(NoPhoto, &ReaderSession::RunHere, [&, record = ends.Record<ReadResult>(1)](JobEnd<ReadResult> end) {
        thrown = end.thrown;
        record(std::move(end));
    });
    ASSERT_TRUE(ends.WaitFor(1));
    reader.ThrowInFind(false);
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(2));
    ASSERT_TRUE(ends.WaitFor(2));
    EXPECT_EQ(ends.ended(), (std::vector<std::pair<int, std::string>>{{1, "threw"}, {2, "done"}}));
    EXPECT_THROW(std::rethrow_exception(thrown), std::runtime_error);
    // A waiter's job throws to the waiter.
    reader.ThrowInFind(true);
    EXPECT_THROW(session.Read(NoPhoto), std::runtime_error);
}

TEST(ReaderSession, AThreadThatCannotBeStartedFailsTheJobThatNeededItAndTheNextTriesAgain) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    session.SetThreadStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_THROW(session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(1)), std::system_error);
    EXPECT_TRUE(reader.finds().empty());
    // Nothing of the failed job stands in a waiter's way.
    EXPECT_EQ(session.Read(NoPhoto).outcome, ReadOutcome::CardRead);
    session.SetThreadStarter([](std::function<void()> loop) { return std::thread(std::move(loop)); });
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(2));
    ASSERT_TRUE(ends.WaitFor(1));
    EXPECT_EQ(ends.ended(), (std::vector<std::pair<int, std::string>>{{2, "done"}}));
}

TEST(ReaderSession, ATickAskedForLaterLetsAReadAskedMeanwhileGoFirst) {
    GatedReader reader;
    Ends ends;  // outlives the session, whose end may still tell it
    ReaderSession session(reader, nullptr, &NoPause);
    session.Find(WatchTick{NoPhoto, true}, &ReaderSession::RunHere, ends.Record<TickResult>(1),
                 ReaderSession::Clock::now() + Hang);
    session.Read(NoPhoto, &ReaderSession::RunHere, ends.Record<ReadResult>(2));
    ASSERT_TRUE(ends.WaitFor(1));
    EXPECT_EQ(ends.ended(), (std::vector<std::pair<int, std::string>>{{2, "done"}}));
    // Its time had not come; at the session's end it hears it never began.
}

TEST(ReaderSession, ATickReadsTheCardItFindsOnlyWhenAsked) {
    GatedReader reader;
    ReaderSession session(reader, nullptr, &NoPause);
    const TickResult lying = session.Find(WatchTick{NoPhoto, false});
    EXPECT_EQ(lying.found.outcome, ReadOutcome::CardFound);
    EXPECT_FALSE(lying.read);
    const TickResult placed = session.Find(WatchTick{NoPhoto, true});
    ASSERT_TRUE(placed.read);
    EXPECT_EQ(placed.read->outcome, ReadOutcome::CardRead);
    reader.Answer(FindNoCard);
    const TickResult empty = session.Find(WatchTick{NoPhoto, true});
    EXPECT_EQ(empty.found.outcome, ReadOutcome::NoCard);
    EXPECT_FALSE(empty.read);
    EXPECT_EQ(reader.reads(), 1);
}

}  // namespace
}  // namespace cardreader
