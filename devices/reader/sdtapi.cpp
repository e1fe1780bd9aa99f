// The simulated reader's three exported calls. Each answers like a reader on
// port 1001 would, with faults and the card taken from the environment at the
// moment of the call, or drives a reader on the serial line the environment
// names.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BuiltinCard.h"
#include "CardFile.h"
#include "ResultCodes.h"
#include "SerialDriver.h"
#include "Settings.h"

#define SIMREADER_EXPORT extern "C" __attribute__((visibility("default")))

namespace simreader {
namespace {

// The fault of the current read attempt. With a sequence, each find call
// takes the next word, and select and read of that attempt follow it; a
// changed sequence starts again from its first word.
class Attempts {
public:
    Fault BeginAttempt() {
        const auto text = SequenceSetting();
        const std::lock_guard lock(mutex_);
        if (!text) {
            sequence_.clear();
            return FaultSetting();
        }
        if (*text != sequence_) {
            sequence_ = *text;
            faults_ = ParseSequence(sequence_);
            next_ = 0;
        }
        current_ = faults_[next_];
        next_ = (next_ + 1) % faults_.size();
        return current_;
    }

    Fault CurrentAttempt() {
        if (!SequenceSetting()) return FaultSetting();
        const std::lock_guard lock(mutex_);
        return current_;
    }

private:
    std::mutex mutex_;
    std::string sequence_;
    std::vector<Fault> faults_;
    std::size_t next_ = 0;
    Fault current_ = Fault::None;
};

Attempts& TheAttempts() {
    static Attempts attempts;
    return attempts;
}

void Pause() {
    const auto delay = DelaySetting();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

Card BuiltinCard() {
    const PhotoLoader embeddedPhoto = [](const std::string&) {
        const std::size_t kept = std::min(builtin::PhotoSize, PhotoCapacity);
        return PhotoBytes{{builtin::PhotoBytes, builtin::PhotoBytes + kept}, builtin::PhotoSize};
    };
    try {
        return ParseCard(std::string_view(reinterpret_cast<const char*>(builtin::CardBytes), builtin::CardSize),
                         embeddedPhoto);
    } catch (const CardError& e) {
        throw CardError(std::string("built-in card: ") + e.what());
    }
}

Card CurrentCard() {
    const auto file = CardSetting();
    return file ? LoadCardFile(*file) : BuiltinCard();
}

int Find(int port, unsigned char* findBuf) {
    if (port != ReaderPort) return Unusable;
    switch (TheAttempts().BeginAttempt()) {
    case Fault::Unusable: return Unusable;
    case Fault::Timeout: return Timeout;
    case Fault::NoCard: return FindNoCard;
    case Fault::None:
    case Fault::Select:
    case Fault::Read: break;
    }
    if (findBuf != nullptr) std::memset(findBuf, 0, FindReplySize);
    return FindFound;
}

int Select(int port, unsigned char* selectBuf) {
    if (port != ReaderPort) return Unusable;
    switch (TheAttempts().CurrentAttempt()) {
    case Fault::Unusable: return Unusable;
    case Fault::Timeout: return Timeout;
    case Fault::NoCard:
    case Fault::Select: return SelectFailed;
    case Fault::None:
    case Fault::Read: break;
    }
    if (selectBuf != nullptr) std::memset(selectBuf, 0, SelectReplySize);
    return Success;
}

int Read(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo, unsigned int* photoLen) {
    if (port != ReaderPort) return Unusable;
    switch (TheAttempts().CurrentAttempt()) {
    case Fault::Unusable: return Unusable;
    case Fault::Timeout: return Timeout;
    case Fault::NoCard:
    case Fault::Select:
    case Fault::Read: return ReadFailed;
    case Fault::None: break;
    }
    Card card;
    try {
        card = CurrentCard();
    } catch (const CardError& e) {
        Tell(e.what());
        return ReadFailed;
    }
    // The card's sizes are bounded when it is parsed; the checks here keep
    // the promise to the caller's buffers whatever a future parser does.
    if (text != nullptr) std::copy_n(card.text.begin(), std::min(card.text.size(), TextCapacity), text);
    if (photo != nullptr) std::copy_n(card.photo.begin(), std::min(card.photo.size(), PhotoCapacity), photo);
    if (textLen != nullptr) *textLen = card.textLength;
    if (photoLen != nullptr) *photoLen = card.photoLength;
    return Success;
}

}  // namespace
}  // namespace simreader

// No exception may cross into the C caller; running out of memory on the way
// is a failed call like any other.

SIMREADER_EXPORT int SDT_StartFindIDCard(int port, unsigned char* findBuf, int openFlag) {
    (void)openFlag;
    try {
        if (const auto device = simreader::SerialSetting())
            return port == simreader::ReaderPort ? simreader::serial::Find(*device, findBuf) : simreader::Unusable;
        simreader::Pause();
        return simreader::Find(port, findBuf);
    } catch (...) {
        return simreader::Unusable;
    }
}

SIMREADER_EXPORT int SDT_SelectIDCard(int port, unsigned char* selectBuf, int openFlag) {
    (void)openFlag;
    try {
        if (const auto device = simreader::SerialSetting())
            return port == simreader::ReaderPort ? simreader::serial::Select(*device, selectBuf) : simreader::Unusable;
        simreader::Pause();
        return simreader::Select(port, selectBuf);
    } catch (...) {
        return simreader::SelectFailed;
    }
}

SIMREADER_EXPORT int SDT_ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                                     unsigned int* photoLen, int openFlag) {
    (void)openFlag;
    try {
        if (const auto device = simreader::SerialSetting())
            return port == simreader::ReaderPort ? simreader::serial::Read(*device, text, textLen, photo, photoLen)
                                                 : simreader::Unusable;
        simreader::Pause();
        return simreader::Read(port, text, textLen, photo, photoLen);
    } catch (...) {
        return simreader::ReadFailed;
    }
}
