// The simulated reader's exported calls: the three of the base read and the
// three beyond it. Each answers like a reader on port 1001 would, with faults
// and the card taken from the environment at the moment of the call, or
// drives a reader on the serial line the environment names.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuiltinCard.h"
#include "CardFile.h"
#include "ResultCodes.h"
#include "SerialDriver.h"
#include "Settings.h"
#include "Text.h"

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
    const PhotoLoader embeddedPhoto = [](const std::string& name) {
        if (name != builtin::PhotoName) throw CardError("'" + name + "': the built-in card holds no file but its photo");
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

// The fault of the attempt as a read meets it: 0 when the read may go on.
int ReadFault() {
    switch (TheAttempts().CurrentAttempt()) {
    case Fault::Unusable: return Unusable;
    case Fault::Timeout: return Timeout;
    case Fault::NoCard:
    case Fault::Select:
    case Fault::Read: return ReadFailed;
    case Fault::None: break;
    }
    return 0;
}

// The card on the reader, or the read's failure, said once.
std::optional<Card> CardOrTell() {
    try {
        return CurrentCard();
    } catch (const CardError& e) {
        Tell(e.what());
        return std::nullopt;
    }
}

// The card's sizes are bounded when it is parsed; the bounds here keep the
// promise to the caller's buffers whatever a future parser does.
void Put(const std::vector<std::uint8_t>& block, std::size_t capacity, unsigned char* buffer) {
    if (buffer != nullptr) std::copy_n(block.begin(), std::min(block.size(), capacity), buffer);
}

void PutLength(std::uint32_t length, unsigned int* word) {
    if (word != nullptr) *word = length;
}

int Read(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo, unsigned int* photoLen) {
    if (port != ReaderPort) return Unusable;
    if (const int fault = ReadFault()) return fault;
    const auto card = CardOrTell();
    if (!card) return ReadFailed;
    Put(card->text, TextCapacity, text);
    Put(card->photo, PhotoCapacity, photo);
    PutLength(card->textLength, textLen);
    PutLength(card->photoLength, photoLen);
    return Success;
}

// An extra read meets the attempt's fault as the base read does, then its own.
int CardForExtra(int port, Extra which, std::optional<Card>& card) {
    if (port != ReaderPort) return Unusable;
    if (const int fault = ReadFault()) return fault;
    if (ExtraFails(which)) return ReadFailed;
    card = CardOrTell();
    return card ? Success : ReadFailed;
}

// The base read with the fingerprints behind it, in one call; it takes the
// attempt's fault as the base read does.
int ReadWithFingerprints(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                         unsigned int* photoLen, unsigned char* fingerprints, unsigned int* fingerprintsLen) {
    std::optional<Card> card;
    if (const int status = CardForExtra(port, Extra::Fingerprints, card); status != Success) return status;
    Put(card->text, TextCapacity, text);
    Put(card->photo, PhotoCapacity, photo);
    Put(card->fingerprints, FingerprintCapacity, fingerprints);
    PutLength(card->textLength, textLen);
    PutLength(card->photoLength, photoLen);
    PutLength(card->fingerprintsLength, fingerprintsLen);
    return Success;
}

int ReadAppendedAddress(int port, unsigned char* address, unsigned int* length) {
    std::optional<Card> card;
    if (const int status = CardForExtra(port, Extra::AppendedAddress, card); status != Success) return status;
    Put(card->appendedAddress, AppendedAddressSize, address);
    PutLength(card->appendedAddressLength, length);
    return Success;
}

// The module answers with or without a card; only a reader that cannot be
// used or does not answer fails it.
int ReadSamId(int port, char* samId) {
    if (port != ReaderPort) return Unusable;
    const int fault = ReadFault();
    if (fault == Unusable || fault == Timeout) return fault;
    if (ExtraFails(Extra::SamId)) return ReadFailed;
    const auto card = CardOrTell();
    if (!card) return ReadFailed;
    if (samId != nullptr) WriteSamIdString(card->samId, samId);
    return Success;
}

// Every call: on the serial reader when one is set (which answers only on
// its own port), else on the simulated one after its pause. No exception may
// cross into the C caller; running out of memory on the way is a failed call
// like any other, answered with `failed`.
template <typename OnSerial, typename OnSimulated>
int Dispatch(int port, int failed, const OnSerial& onSerial, const OnSimulated& onSimulated) noexcept {
    try {
        if (const auto device = SerialSetting()) return port == ReaderPort ? onSerial(*device) : Unusable;
        Pause();
        return onSimulated();
    } catch (...) {
        return failed;
    }
}

}  // namespace
}  // namespace simreader

using simreader::Dispatch;

// Says to the program that binds this library that it is the stand-in, not a
// vendor's reader: a name no vendor's library exports, so its presence alone
// tells, and nothing of the value is read.
SIMREADER_EXPORT const char simreader_simulated_reader[] = "simreader";

SIMREADER_EXPORT int SDT_StartFindIDCard(int port, unsigned char* findBuf, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::Unusable, [&](const std::string& device) { return simreader::serial::Find(device, findBuf); },
        [&] { return simreader::Find(port, findBuf); });
}

SIMREADER_EXPORT int SDT_SelectIDCard(int port, unsigned char* selectBuf, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::SelectFailed,
        [&](const std::string& device) { return simreader::serial::Select(device, selectBuf); },
        [&] { return simreader::Select(port, selectBuf); });
}

SIMREADER_EXPORT int SDT_ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                                     unsigned int* photoLen, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::ReadFailed,
        [&](const std::string& device) { return simreader::serial::Read(device, text, textLen, photo, photoLen); },
        [&] { return simreader::Read(port, text, textLen, photo, photoLen); });
}

SIMREADER_EXPORT int SDT_ReadBaseFPMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                                       unsigned int* photoLen, unsigned char* fingerprints,
                                       unsigned int* fingerprintsLen, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::ReadFailed,
        [&](const std::string& device) {
            return simreader::serial::ReadWithFingerprints(device, text, textLen, photo, photoLen, fingerprints,
                                                           fingerprintsLen);
        },
        [&] {
            return simreader::ReadWithFingerprints(port, text, textLen, photo, photoLen, fingerprints, fingerprintsLen);
        });
}

SIMREADER_EXPORT int SDT_ReadNewAppMsg(int port, unsigned char* address, unsigned int* length, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::ReadFailed,
        [&](const std::string& device) { return simreader::serial::ReadAppendedAddress(device, address, length); },
        [&] { return simreader::ReadAppendedAddress(port, address, length); });
}

SIMREADER_EXPORT int SDT_GetSAMIDToStr(int port, char* samId, int openFlag) {
    (void)openFlag;
    return Dispatch(
        port, simreader::ReadFailed, [&](const std::string& device) { return simreader::serial::ReadSamId(device, samId); },
        [&] { return simreader::ReadSamId(port, samId); });
}
