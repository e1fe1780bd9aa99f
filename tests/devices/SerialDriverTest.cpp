// The reader library in serial mode against the reader emulator over a real
// pseudo-terminal: each call's outcomes, cards coming and going, damaged,
// split, slow and late answers, answers to other commands, and what the
// buffers receive whatever the reader claims. Also the emulator's own checks
// of the frames it is sent.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/EmulatorProcess.h"
#include "devices/ExtraCalls.h"
#include "devices/ReaderLibrary.h"
#include "support/SampleCards.h"
#include "support/TempDir.h"

namespace cardreader::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Bytes = std::vector<unsigned char>;

// Every answer that comes gets this long, so that a loaded machine only ever
// makes a test slower; the limit bounds a hang, nothing else.
constexpr const char* AnswerLimitMs = "30000";
// A call that is to wait out an answer that never comes (whole) runs with a
// short limit, so each such wait costs a fraction of a second.
constexpr std::chrono::milliseconds ShortLimit{250};
// The driver's documented limit when none is set.
constexpr std::chrono::milliseconds DefaultLimit{1000};
// How much longer than its limit a call that waits may take before it counts
// as hung.
constexpr std::chrono::seconds HangBound{20};

const fs::path& CardsDir = SampleCardsDir;
const std::string KoreanCard = (CardsDir / "korean.card").string();

// Framing written here from the protocol rather than taken from the library,
// so that one mistake shared by both cannot hide.
Bytes Frame(const Bytes& body) {
    Bytes f{0xAA, 0xAA, 0xAA, 0x96, 0x69};
    const std::size_t length = body.size() + 1;
    f.push_back(static_cast<unsigned char>(length >> 8));
    f.push_back(static_cast<unsigned char>(length & 0xFF));
    f.insert(f.end(), body.begin(), body.end());
    unsigned char sum = 0;
    for (std::size_t i = 5; i < f.size(); ++i) sum ^= f[i];
    f.push_back(sum);
    return f;
}

Bytes ReadAnswer(unsigned textWord, unsigned photoWord, const Bytes& text, const Bytes& photo) {
    Bytes body{0x00, 0x00, 0x90, static_cast<unsigned char>(textWord >> 8), static_cast<unsigned char>(textWord),
               static_cast<unsigned char>(photoWord >> 8), static_cast<unsigned char>(photoWord)};
    body.insert(body.end(), text.begin(), text.end());
    body.insert(body.end(), photo.begin(), photo.end());
    return Frame(body);
}

Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (const unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

bool AllAre(const unsigned char* p, std::size_t n, unsigned char value) {
    return std::all_of(p, p + n, [value](unsigned char b) { return b == value; });
}

enum Call { FindCall, SelectCall, ReadCall };

// Console lines for the emulator before each of the three calls, and the
// calls that are to wait out an answer that never comes whole: only those run
// with the short limit.
struct Steps {
    std::array<std::vector<std::string>, 3> before;
    std::array<bool, 3> waitsOut{};
};

// `lines` before `call` alone.
Steps Before(Call call, std::vector<std::string> lines, bool waitsOut = false) {
    Steps steps;
    steps.before[call] = std::move(lines);
    steps.waitsOut[call] = waitsOut;
    return steps;
}

void SetLimit(std::chrono::milliseconds limit) {
    setenv("SIMREADER_SERIAL_TIMEOUT_MS", std::to_string(limit.count()).c_str(), 1);
}

class SerialDriverTest : public ReaderLibraryTest {
protected:
    void SetUp() override {
        ReaderLibraryTest::SetUp();
        if (HasFatalFailure()) return;
        ClearSettings();
        setenv("SIMREADER_SERIAL_TIMEOUT_MS", AnswerLimitMs, 1);
        Restart();
    }
    void TearDown() override {
        ClearSettings();
        emulator_.reset();
    }

    static void ClearSettings() {
        for (const char* name : {"SIMREADER_SERIAL", "SIMREADER_SERIAL_TIMEOUT_MS", "SIMREADER_CARD",
                                 "SIMREADER_FAULT", "SIMREADER_SEQUENCE", "SIMREADER_DELAY_MS", "SIMREADER_FAIL"})
            unsetenv(name);
    }

    // A reader of its own with the Korean card on it, for each row of a
    // table, so that no row meets what an earlier one left on the line or
    // switched on.
    void Restart() {
        emulator_ = std::make_unique<EmulatorProcess>();
        setenv("SIMREADER_SERIAL", emulator_->path().c_str(), 1);
        Say("card " + KoreanCard);
    }

    static void AnswerLimit() { setenv("SIMREADER_SERIAL_TIMEOUT_MS", AnswerLimitMs, 1); }
    static void LimitFor(const Steps& steps, Call call) {
        if (steps.waitsOut[call]) SetLimit(ShortLimit);
        else AnswerLimit();
    }

    void Say(const std::string& line) { EXPECT_EQ(emulator_->Command(line), "ok") << line; }
    void Say(const std::vector<std::string>& lines) {
        for (const auto& line : lines) Say(line);
    }

    // All three calls, even those the tool would skip.
    Reply Attempt(const Steps& steps = {}, int port = Port) {
        Reply r = Reply::Guarded();
        Say(steps.before[FindCall]);
        LimitFor(steps, FindCall);
        r.find = find_(port, r.findBuf.data(), 1);
        Say(steps.before[SelectCall]);
        LimitFor(steps, SelectCall);
        r.select = select_(port, r.selectBuf.data(), 1);
        Say(steps.before[ReadCall]);
        LimitFor(steps, ReadCall);
        r.read = read_(port, r.text.data(), &r.textLen, r.photo.data(), &r.photoLen, 1);
        AnswerLimit();

        r.ExpectGuardsKept();
        if (r.read != 0x90) {
            EXPECT_EQ(r.textLen, 0u);
            EXPECT_EQ(r.photoLen, 0u);
            EXPECT_TRUE(AllAre(r.text.data(), TextCapacity, 0) && AllAre(r.photo.data(), PhotoCapacity, 0))
                << "a failed read wrote into the buffers";
        }
        return r;
    }

    // What calls gives on the same card read by the library's in-process
    // simulation; the serial reader is set again afterwards.
    template <typename Calls>
    auto InProcess(const fs::path& card, const Calls& calls) {
        const std::string device = emulator_->path();
        unsetenv("SIMREADER_SERIAL");
        setenv("SIMREADER_CARD", card.c_str(), 1);
        auto got = calls();
        unsetenv("SIMREADER_CARD");
        setenv("SIMREADER_SERIAL", device.c_str(), 1);
        return got;
    }

    static void ExpectSameRead(const Reply& got, const Reply& want) {
        EXPECT_EQ(got.find, want.find);
        EXPECT_EQ(got.select, want.select);
        ASSERT_EQ(got.read, want.read);
        EXPECT_EQ(got.textLen, want.textLen);
        EXPECT_EQ(got.photoLen, want.photoLen);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.photo, want.photo);
        EXPECT_EQ(got.findBuf, want.findBuf);
        EXPECT_EQ(got.selectBuf, want.selectBuf);
    }

    // The three calls beyond the base read, one after the other.
    Extras AllExtras() {
        Extras e;
        e.ReadFingerprints(*library_, Port);
        e.ReadAppendedAddress(*library_, Port);
        e.ReadSamId(*library_, Port);
        return e;
    }

    static void ExpectSameExtras(const Extras& got, const Extras& want) {
        EXPECT_EQ(got.readFingerprints, want.readFingerprints);
        EXPECT_EQ(got.textLen, want.textLen);
        EXPECT_EQ(got.photoLen, want.photoLen);
        EXPECT_EQ(got.fingerprintsLen, want.fingerprintsLen);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.photo, want.photo);
        EXPECT_EQ(got.fingerprints, want.fingerprints);
        EXPECT_EQ(got.appendedAddress, want.appendedAddress);
        EXPECT_EQ(got.addressLen, want.addressLen);
        EXPECT_EQ(got.address, want.address);
        EXPECT_EQ(got.samIdResult, want.samIdResult);
        EXPECT_EQ(got.samId, want.samId);
    }

    std::unique_ptr<EmulatorProcess> emulator_;
};


TEST_F(SerialDriverTest, EachCallGivesTheReadersStatusByte) {
    struct Row {
        const char* label;
        Steps steps;
        int find, select, read;
    };
    const Row rows[] = {
        {"card on the reader", {}, 0x9F, 0x90, 0x90},
        {"no card", Before(FindCall, {"remove"}), 0x80, 0x81, 0x41},
        {"find rejected", Before(FindCall, {"sw3 31"}), 0x31, 0x90, 0x90},
        {"reader not authorised", Before(FindCall, {"sw3 66"}), 0x66, 0x90, 0x90},
        {"select failed", Before(SelectCall, {"sw3 81"}), 0x9F, 0x81, 0x90},
        {"information check failed on select", Before(SelectCall, {"sw3 33"}), 0x9F, 0x33, 0x90},
        {"read failed", Before(ReadCall, {"sw3 41"}), 0x9F, 0x90, 0x41},
        {"wrong card on read", Before(ReadCall, {"sw3 40"}), 0x9F, 0x90, 0x40},
        // A success without the block lengths is what other commands get;
        // it is no answer to the read, which waits on for one.
        {"read success without data", Before(ReadCall, {"sw3 90"}, true), 0x9F, 0x90, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Restart();
        const Reply r = Attempt(row.steps);
        EXPECT_EQ(r.find, row.find);
        EXPECT_EQ(r.select, row.select);
        EXPECT_EQ(r.read, row.read);
        if (r.read == 0x90) {
            EXPECT_EQ(r.textLen, 256u);
            // 金 in little-endian UCS-2.
            EXPECT_EQ(r.text[0], 0xD1);
            EXPECT_EQ(r.text[1], 0x91);
        }
    }

    // The tool always passes buffers, but a null one must not bring us down.
    EXPECT_EQ(find_(Port, nullptr, 1), 0x9F);
    EXPECT_EQ(select_(Port, nullptr, 1), 0x90);
    EXPECT_EQ(read_(Port, nullptr, nullptr, nullptr, nullptr, 1), 0x90);
}

TEST_F(SerialDriverTest, SampleCardsReadAsInProcessAndGoAwayWhenRemoved) {
    int cards = 0;
    for (const fs::path& card : SampleCardFiles()) {
        ++cards;
        SCOPED_TRACE(card.filename().string());
        Restart();
        const Reply want = InProcess(card, [this] { return Attempt(); });
        const Extras wantExtras = InProcess(card, [this] { return AllExtras(); });
        Say("card " + card.string());
        ExpectSameRead(Attempt(), want);
        ExpectSameExtras(AllExtras(), wantExtras);

        Say("remove");
        const Reply gone = Attempt();
        EXPECT_EQ(gone.find, 0x80);
        EXPECT_EQ(gone.select, 0x81);
        EXPECT_EQ(gone.read, 0x41);
        // The module stays, and so does its ID.
        const Extras goneExtras = AllExtras();
        EXPECT_EQ(goneExtras.readFingerprints, 0x41);
        EXPECT_EQ(goneExtras.appendedAddress, 0x41);
        EXPECT_EQ(goneExtras.samIdResult, 0x90);
        EXPECT_EQ(goneExtras.samId, wantExtras.samId);
    }
    EXPECT_GE(cards, 3);
}

enum Extra { FingerprintsCall, AddressCall, SamIdCall };

Bytes FingerprintAnswer(unsigned textWord, unsigned photoWord, unsigned fingerprintWord, const Bytes& blocks,
                        unsigned char sw3 = 0x90) {
    Bytes body{0x00, 0x00, sw3};
    for (const unsigned word : {textWord, photoWord, fingerprintWord}) {
        body.push_back(static_cast<unsigned char>(word >> 8));
        body.push_back(static_cast<unsigned char>(word));
    }
    return Frame(Join(body, blocks));
}

Bytes Answer(unsigned char sw3, const Bytes& data) { return Frame(Join({0x00, 0x00, sw3}, data)); }

// The three commands beyond the base read, each sent its answer raw: only an
// answer of its exact shape is taken, anything else waits out the limit.
TEST_F(SerialDriverTest, ExtraCommandsTakeOnlyAnAnswerOfTheirShape) {
    const Bytes text = Pattern(256, 1), photo = Pattern(1024, 2), prints = Pattern(1024, 3);
    const Bytes blocks = Join(Join(text, photo), prints);
    const Bytes id = Pattern(16, 0xF0);
    const Bytes address = Pattern(70, 0x20);
    struct Row {
        const char* label;
        Extra call;
        std::vector<std::string> before;  // emulator lines; a raw answer is one
        int result;                       // 2: waits out the (short) limit
    };
    const Row rows[] = {
        {"fingerprints: good", FingerprintsCall, {"raw " + Hex(FingerprintAnswer(256, 1024, 1024, blocks))}, 0x90},
        {"fingerprints: none on the card", FingerprintsCall,
         {"raw " + Hex(FingerprintAnswer(256, 1024, 0, Join(text, photo)))}, 0x90},
        {"fingerprints: a byte short", FingerprintsCall,
         {"raw " + Hex(FingerprintAnswer(256, 1024, 1024, Bytes(blocks.begin(), blocks.end() - 1)))}, 2},
        {"fingerprints: a byte long", FingerprintsCall,
         {"raw " + Hex(FingerprintAnswer(256, 1024, 1024, Join(blocks, {0})))}, 2},
        {"fingerprints: no room for the lengths", FingerprintsCall, {"raw " + Hex(Answer(0x90, {1, 0, 4, 0, 0}))}, 2},
        {"fingerprints: not a template's size", FingerprintsCall,
         {"raw " + Hex(FingerprintAnswer(256, 1024, 100, Join(Join(text, photo), Pattern(100, 3))))}, 2},
        {"fingerprints: a base read's answer", FingerprintsCall, {"raw " + Hex(ReadAnswer(256, 1024, text, photo))},
         2},
        {"fingerprints: blocks behind a failure", FingerprintsCall,
         {"raw " + Hex(FingerprintAnswer(256, 1024, 1024, blocks, 0x41))}, 2},
        {"fingerprints: the module's failure", FingerprintsCall, {"sw3 41"}, 0x41},
        {"fingerprints: late", FingerprintsCall, {"late 2000"}, 2},
        {"address: good", AddressCall, {"raw " + Hex(Answer(0x90, address))}, 0x90},
        {"address: short", AddressCall, {"raw " + Hex(Answer(0x90, Pattern(69, 0x20)))}, 2},
        {"address: long", AddressCall, {"raw " + Hex(Answer(0x90, Pattern(71, 0x20)))}, 2},
        {"address: behind a failure", AddressCall, {"raw " + Hex(Answer(0x41, address))}, 2},
        {"address: the module's failure", AddressCall, {"sw3 41"}, 0x41},
        {"address: late", AddressCall, {"late 2000"}, 2},
        {"module ID: good", SamIdCall, {"raw " + Hex(Answer(0x90, id))}, 0x90},
        {"module ID: short", SamIdCall, {"raw " + Hex(Answer(0x90, Pattern(15, 0xF0)))}, 2},
        {"module ID: long", SamIdCall, {"raw " + Hex(Answer(0x90, Pattern(17, 0xF0)))}, 2},
        {"module ID: behind a failure", SamIdCall, {"raw " + Hex(Answer(0x41, id))}, 2},
        {"module ID: the module's failure", SamIdCall, {"sw3 6F"}, 0x6F},
        {"module ID: late", SamIdCall, {"late 2000"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Restart();
        Say(row.before);
        if (row.result == 2) SetLimit(ShortLimit);
        Extras e;
        switch (row.call) {
        case FingerprintsCall: e.ReadFingerprints(*library_, Port); break;
        case AddressCall: e.ReadAppendedAddress(*library_, Port); break;
        case SamIdCall: e.ReadSamId(*library_, Port); break;
        }
        AnswerLimit();
        const int results[] = {e.readFingerprints, e.appendedAddress, e.samIdResult};
        EXPECT_EQ(results[row.call], row.result);
        if (row.result != 0x90) continue;
        switch (row.call) {
        case FingerprintsCall:
            EXPECT_EQ(e.textLen, 256u);
            EXPECT_EQ(e.photoLen, 1024u);
            EXPECT_TRUE(std::equal(text.begin(), text.end(), e.text.begin()));
            EXPECT_TRUE(std::equal(photo.begin(), photo.end(), e.photo.begin()));
            if (e.fingerprintsLen != 0) {
                EXPECT_EQ(e.fingerprintsLen, 1024u);
                EXPECT_TRUE(std::equal(prints.begin(), prints.end(), e.fingerprints.begin()));
            }
            break;
        case AddressCall:
            EXPECT_EQ(e.addressLen, 70u);
            EXPECT_TRUE(std::equal(address.begin(), address.end(), e.address.begin()));
            break;
        case SamIdCall: EXPECT_EQ(e.SamId(), "F0F7FE050C131A21282F363D444B5259"); break;
        }
    }
}

// Only lower bounds are timed: a call cannot end before its limit on any
// machine, while the upper bound only tells a hang.
TEST_F(SerialDriverTest, SilenceGivesNoAnswerWithinTheBound) {
    Say("silence on");
    using Clock = std::chrono::steady_clock;
    unsigned char buf[FindCapacity] = {};

    SetLimit(ShortLimit);
    auto start = Clock::now();
    EXPECT_EQ(find_(Port, buf, 1), 2);
    auto took = Clock::now() - start;
    EXPECT_GE(took, ShortLimit);
    EXPECT_LE(took, ShortLimit + HangBound);

    // Unset, the documented limit; a call that kept the short one it saw
    // before would end sooner.
    unsetenv("SIMREADER_SERIAL_TIMEOUT_MS");
    start = Clock::now();
    EXPECT_EQ(select_(Port, buf, 1), 2);
    took = Clock::now() - start;
    EXPECT_GE(took, DefaultLimit);
    EXPECT_LE(took, DefaultLimit + HangBound);

    SetLimit(ShortLimit);
    unsigned char text[TextCapacity] = {}, photo[PhotoCapacity] = {};
    unsigned int textLen = 0, photoLen = 0;
    EXPECT_EQ(read_(Port, text, &textLen, photo, &photoLen, 1), 2);

    Say("silence off");
    const Reply r = Attempt();
    EXPECT_EQ(r.find, 0x9F);
    EXPECT_EQ(r.read, 0x90);
}

TEST_F(SerialDriverTest, DamagedAnswerCountsAsNoAnswerAndTheNextCallRecovers) {
    const Reply good = Attempt();
    ASSERT_EQ(good.read, 0x90);
    for (const char* fault : {"badsum", "cut"}) {
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(std::string(fault) + " on call " + std::to_string(call));
            Restart();
            // The rest of a cut frame never comes; a wrong sum is known at once.
            const Reply r = Attempt(Before(static_cast<Call>(call), {fault}, std::string(fault) == "cut"));
            EXPECT_EQ(r.find, call == 0 ? 2 : 0x9F);
            EXPECT_EQ(r.select, call == 1 ? 2 : 0x90);
            EXPECT_EQ(r.read, call == 2 ? 2 : 0x90);
            if (call != 2) {
                EXPECT_EQ(r.textLen, good.textLen);
                EXPECT_EQ(r.photoLen, good.photoLen);
                EXPECT_EQ(r.text, good.text);
                EXPECT_EQ(r.photo, good.photo);
            }
        }
    }
}

TEST_F(SerialDriverTest, SplitSlowAndNoisyAnswersAreRead) {
    const Reply want = Attempt();
    ASSERT_EQ(want.read, 0x90);
    const std::vector<std::vector<std::string>> faults = {
        {"trickle on"},
        {"stray on"},
        {"trickle on", "stray on"},
        {"linespeed on"},
        {"linespeed on", "trickle on", "stray on"},
    };
    // The answer limit is the generous one: however long the pacing takes
    // on a busy machine, the answers come.
    for (const auto& on : faults) {
        SCOPED_TRACE(::testing::PrintToString(on));
        Restart();
        Say(on);
        ExpectSameRead(Attempt(), want);
    }
}

// Answers to the read command that no card file can make, put on the line
// as raw bytes.
TEST_F(SerialDriverTest, ReadAnswersFillNoMoreThanTheBuffersAndWhatTheFrameCarries) {
    const Bytes text600 = Pattern(600, 3), photo3000 = Pattern(3000, 11);
    struct Row {
        const char* label;
        Bytes line;
        int read;
        unsigned textLen, photoLen;
        Bytes text, photo;  // what the buffers must start with; zeros after
        bool waitsOut = false;
    };
    const Row rows[] = {
        {"blocks longer than the buffers", ReadAnswer(600, 3000, text600, photo3000), 0x90, 600, 3000,
         Bytes(text600.begin(), text600.begin() + TextCapacity), Bytes(photo3000.begin(), photo3000.begin() + PhotoCapacity)},
        {"claims far beyond what is carried", ReadAnswer(0xFFFF, 0xFFFF, Pattern(10, 5), {}), 0x90, 0xFFFF, 0xFFFF,
         Pattern(10, 5), {}},
        {"photo cut short", ReadAnswer(256, 1024, Pattern(256, 1), Pattern(100, 2)), 0x90, 256, 1024, Pattern(256, 1),
         Pattern(100, 2)},
        {"empty blocks", ReadAnswer(0, 0, {}, {}), 0x90, 0, 0, {}, {}},
        {"noise before the frame", Join(Pattern(3000, 0x40), ReadAnswer(2, 2, {1, 2}, {3, 4})), 0x90, 2, 2, {1, 2},
         {3, 4}},
        {"length word below the least", {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x00, 0x00, 0x90, 0x93}, 2, 0, 0,
         {}, {}},
        {"length word beyond any answer", Join({0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x13, 0x88}, Pattern(100, 0)), 2, 0, 0,
         {}, {}, true},
        {"two frames: the first counts", Join(Frame({0x00, 0x00, 0x41}), ReadAnswer(0, 0, {}, {})), 0x41, 0, 0, {},
         {}},
        {"wrong checksum, then a good frame", Join([] { Bytes f = Frame({0x00, 0x00, 0x90}); f.back() ^= 1; return f; }(),
                                      ReadAnswer(0, 0, {}, {})),
         2, 0, 0, {}, {}},
        {"preamble short of a byte", [] { Bytes f = ReadAnswer(0, 0, {}, {}); f.erase(f.begin()); return f; }(), 2, 0,
         0, {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Restart();
        const Reply r = Attempt(Before(ReadCall, {"raw " + Hex(row.line)}, row.waitsOut));
        EXPECT_EQ(r.find, 0x9F);
        EXPECT_EQ(r.select, 0x90);
        ASSERT_EQ(r.read, row.read);
        if (row.read != 0x90) continue;
        EXPECT_EQ(r.textLen, row.textLen);
        EXPECT_EQ(r.photoLen, row.photoLen);
        EXPECT_TRUE(std::equal(row.text.begin(), row.text.end(), r.text.begin()));
        EXPECT_TRUE(AllAre(r.text.data() + row.text.size(), TextCapacity - row.text.size(), 0));
        EXPECT_TRUE(std::equal(row.photo.begin(), row.photo.end(), r.photo.begin()));
        EXPECT_TRUE(AllAre(r.photo.data() + row.photo.size(), PhotoCapacity - row.photo.size(), 0));
    }
}

// A good frame that cannot be the answer to the command sent (most likely a
// late answer to an earlier one) is passed over, and the call waits on for
// its own.
TEST_F(SerialDriverTest, AnswerOfAnotherCommandsShapeIsPassedOver) {
    const Bytes own[] = {Frame({0x00, 0x00, 0x9F, 1, 2, 3, 4}), Frame({0x00, 0x00, 0x90, 1, 2, 3, 4, 5, 6, 7, 8}),
                         ReadAnswer(2, 2, {1, 2}, {3, 4})};
    const Bytes ownData[] = {{1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}};
    const Bytes beyondBuffer = Frame(Join({0x00, 0x00, 0x90}, Pattern(FindCapacity + 1, 1)));
    struct Row {
        const char* label;
        Call call;
        Bytes before;        // the frame that is no answer
        bool ownFollows;     // whether the call's own answer comes after it
    };
    const Row rows[] = {
        {"a read answer, to find", FindCall, ReadAnswer(256, 1024, Pattern(256, 1), Pattern(1024, 2)), true},
        {"more data than find's buffer", FindCall, beyondBuffer, true},
        {"more data than select's buffer", SelectCall, beyondBuffer, true},
        {"a find answer, to read", ReadCall, Frame({0x00, 0x00, 0x9F, 0, 0, 0, 0}), true},
        {"a bare success, to read", ReadCall, Frame({0x00, 0x00, 0x90}), true},
        {"a failure carrying data, to read", ReadCall, Frame({0x00, 0x00, 0x41, 0x00}), true},
        {"more blocks than the lengths claim", ReadCall, ReadAnswer(2, 2, Pattern(3, 1), Pattern(2, 2)), true},
        {"no room for the lengths, and nothing after", ReadCall, Frame({0x00, 0x00, 0x90, 0x01, 0x00, 0x01}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Restart();
        const Bytes line = row.ownFollows ? Join(row.before, own[row.call]) : row.before;
        const Reply r = Attempt(Before(row.call, {"raw " + Hex(line)}, !row.ownFollows));
        const int results[] = {r.find, r.select, r.read};
        const int ownResult[] = {0x9F, 0x90, 0x90};
        EXPECT_EQ(results[row.call], row.ownFollows ? ownResult[row.call] : 2);
        if (!row.ownFollows) continue;
        const Bytes& data = ownData[row.call];
        switch (row.call) {
        case FindCall: EXPECT_EQ(Bytes(r.findBuf.begin(), r.findBuf.begin() + 5), Join(data, {0})); break;
        case SelectCall: EXPECT_EQ(Bytes(r.selectBuf.begin(), r.selectBuf.begin() + 9), Join(data, {0})); break;
        case ReadCall:
            EXPECT_EQ(r.textLen, 2u);
            EXPECT_EQ(r.photoLen, 2u);
            EXPECT_EQ(Bytes(r.text.begin(), r.text.begin() + 3), (Bytes{1, 2, 0}));
            EXPECT_EQ(Bytes(r.photo.begin(), r.photo.begin() + 3), (Bytes{3, 4, 0}));
            break;
        }
    }
}

// A reader that answers only after the call has given up: its answer comes
// during the next call, ahead of that call's own, and must not be taken for
// it. The read after a late find, and the find after a late read.
TEST_F(SerialDriverTest, LateAnswerIsNotTakenForTheNextCall) {
    // Far beyond the short limit, so the first call has surely given up.
    const std::string late = "late " + std::to_string((ShortLimit * 8).count());
    const Reply want = Attempt();
    ASSERT_EQ(want.read, 0x90);
    for (const Call first : {FindCall, ReadCall}) {
        SCOPED_TRACE(first == FindCall ? "find late" : "read late");
        Restart();
        Say(late);
        Reply r = Reply::Guarded();
        SetLimit(ShortLimit);
        if (first == FindCall) {
            EXPECT_EQ(find_(Port, r.findBuf.data(), 1), 2);
            AnswerLimit();
            ASSERT_EQ(read_(Port, r.text.data(), &r.textLen, r.photo.data(), &r.photoLen, 1), 0x90);
            EXPECT_EQ(r.textLen, want.textLen);
            EXPECT_EQ(r.photoLen, want.photoLen);
            EXPECT_EQ(r.text, want.text);
            EXPECT_EQ(r.photo, want.photo);
        } else {
            EXPECT_EQ(read_(Port, r.text.data(), &r.textLen, r.photo.data(), &r.photoLen, 1), 2);
            AnswerLimit();
            EXPECT_EQ(find_(Port, r.findBuf.data(), 1), 0x9F);
            EXPECT_EQ(r.findBuf, want.findBuf);
        }
        // And the line is in step again.
        const Reply after = Attempt();
        EXPECT_EQ(after.find, 0x9F);
        EXPECT_EQ(after.read, 0x90);
    }
}

// Here the test is the reader, on a pseudo-terminal of its own, so that an
// old answer is surely waiting on the line before the command goes out.
TEST_F(SerialDriverTest, AnswerLeftOnTheLineIsNotTakenForTheNextOne) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    const int held = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    termios t{};
    ::tcgetattr(held, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(held, TCSANOW, &t);

    const Bytes stale = Frame({0x00, 0x00, 0x80});
    ASSERT_EQ(::write(master, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    pollfd arrived{held, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 20'000), 1) << "the old answer never reached the line";

    Bytes command;
    std::thread reader([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (command.size() < 10 && std::chrono::steady_clock::now() < giveUp) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            unsigned char chunk[64];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) command.insert(command.end(), chunk, chunk + n);
        }
        const Bytes answer = Frame({0x00, 0x00, 0x9F, 1, 2, 3, 4});
        (void)!::write(master, answer.data(), answer.size());
    });
    setenv("SIMREADER_SERIAL", name, 1);
    unsigned char buf[FindCapacity + Guard] = {};
    const int found = find_(Port, buf, 1);
    reader.join();
    ::close(held);
    ::close(master);

    EXPECT_EQ(found, 0x9F);
    EXPECT_EQ(command, Frame({0x20, 0x01}));
    EXPECT_THAT(Bytes(buf, buf + 5), ::testing::ElementsAre(1, 2, 3, 4, 0));
}

TEST_F(SerialDriverTest, DeviceThatCannotBeOpenedOrSetUpIsUnusable) {
    TempDir dir;
    WriteBytes(dir.path() / "plain-file", {1, 2, 3});
    for (const std::string& device : {std::string("/nonexistent/ttyUSB9"), std::string("/dev/null"),
                                     dir.path().string(), (dir.path() / "plain-file").string()}) {
        SCOPED_TRACE(device);
        setenv("SIMREADER_SERIAL", device.c_str(), 1);
        const Reply r = Attempt();
        EXPECT_EQ(r.find, 1);
        EXPECT_EQ(r.select, 1);
        EXPECT_EQ(r.read, 1);
    }

    // A working line answers on the tool's port only.
    setenv("SIMREADER_SERIAL", emulator_->path().c_str(), 1);
    for (const int port : {0, 1000, 1002}) {
        SCOPED_TRACE(port);
        const Reply r = Attempt({}, port);
        EXPECT_EQ(r.find, 1);
        EXPECT_EQ(r.read, 1);
    }

    // A reader that went away takes its name with it. (Its terminal's
    // number may already be another test's emulator's.)
    EXPECT_EQ(emulator_->Quit(), 0);
    const Reply r = Attempt();
    EXPECT_EQ(r.find, 1);
    EXPECT_EQ(r.read, 1);
}

// The emulator's side: every command frame is checked as a reader checks it.
class EmulatorLineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
    void TearDown() override { Stop(); }

    // A fresh emulator and our line to it, so that no row of a table meets
    // what an earlier one left on the line.
    void Start() {
        Stop();
        emulator_ = std::make_unique<EmulatorProcess>();
        fd_ = ::open(emulator_->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd_, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
    }
    void Stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        emulator_.reset();
    }

    // SW1 onwards of the answer to `line`; empty when none comes.
    Bytes Ask(const Bytes& line) {
        EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        Bytes got;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (got.size() >= 7) {
                const std::size_t end = 7 + (std::size_t{got[5]} << 8 | got[6]);
                if (got.size() >= end) {
                    EXPECT_EQ(Bytes(got.begin(), got.begin() + end), Frame(Bytes(got.begin() + 7, got.begin() + end - 1)))
                        << "the emulator's answer is not a good frame";
                    return Bytes(got.begin() + 7, got.begin() + end - 1);
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            unsigned char chunk[2048];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // the emulator is gone
        }
        return {};
    }

    std::unique_ptr<EmulatorProcess> emulator_;
    int fd_ = -1;
};

TEST_F(EmulatorLineTest, AnswersEachCommandFrameAsAReaderDoes) {
    Bytes badSum = Frame({0x20, 0x01});
    badSum.back() ^= 0xFF;
    struct Row {
        const char* label;
        Bytes line;
        unsigned char sw3;
        std::size_t data;
    };
    const Row rows[] = {
        // The bytes of the find command as the protocol lays them out.
        {"find", {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x01, 0x22}, 0x9F, 4},
        {"select", Frame({0x20, 0x02}), 0x90, 8},
        {"read", Frame({0x30, 0x01}), 0x90, 4 + 256 + fs::file_size(CardsDir / "korean.wlt")},
        {"reset", Frame({0x10, 0xFF}), 0x90, 0},
        {"status", Frame({0x11, 0xFF}), 0x90, 0},
        {"module ID", Frame({0x12, 0xFF}), 0x90, 16},
        {"read with fingerprints", Frame({0x30, 0x10}), 0x90, 6 + 256 + fs::file_size(CardsDir / "korean.wlt")},
        {"appended address", Frame({0x30, 0x03}), 0x90, 70},
        {"a read it does not know", Frame({0x30, 0x05}), 0x21, 0},
        {"appended address with data", Frame({0x30, 0x03, 0x00}), 0x21, 0},
        {"line speed 115200", Frame({0x60, 0x00}), 0x90, 0},
        {"line speed 9600", Frame({0x60, 0x04}), 0x90, 0},
        {"stray bytes first", Join({0x00, 0xAA, 0x13}, Frame({0x20, 0x01})), 0x9F, 4},
        {"checksum error", badSum, 0x10, 0},
        {"length too short", {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x01, 0x01}, 0x11, 0},
        {"no such line speed", Frame({0x60, 0x05}), 0x21, 0},
        {"unknown command", Frame({0x20, 0x05}), 0x21, 0},
        {"find with data", Frame({0x20, 0x01, 0x00}), 0x21, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(emulator_->Command("card " + KoreanCard), "ok");
        const Bytes answer = Ask(row.line);
        ASSERT_GE(answer.size(), 3u);
        EXPECT_EQ(answer[2], row.sw3);
        EXPECT_EQ(answer.size() - 3, row.data);
    }
}

TEST_F(EmulatorLineTest, ConsoleRefusesWhatItCannotDo) {
    for (const char* line : {"card /nonexistent.card", "card", "bogus", "sw3 zz", "sw3 1234", "silence sometimes",
                             "raw 123", "late", "late soon", "late 60001", "late -5", "late 100 sometimes"}) {
        SCOPED_TRACE(line);
        EXPECT_THAT(emulator_->Command(line), StartsWith("error: "));
    }
    // Each refused line changed nothing: the reader is still empty and answers.
    EXPECT_EQ(Ask(Frame({0x20, 0x01})), Bytes({0x00, 0x00, 0x80}));
    EXPECT_EQ(Ask(Frame({0x30, 0x10})), Bytes({0x00, 0x00, 0x41}));
    EXPECT_EQ(Ask(Frame({0x30, 0x03})), Bytes({0x00, 0x00, 0x41}));
    EXPECT_EQ(Ask(Frame({0x12, 0xFF})), Join({0x00, 0x00, 0x90}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(emulator_->Command("quit"), "ok");
    EXPECT_EQ(emulator_->Quit(), 0);
}

}  // namespace
}  // namespace cardreader::test
