// The reader library's calls beyond the base read, each into buffers of the
// documented sizes with guard bytes behind them: a call must never write
// past them, and one that fails must write nothing at all.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "devices/ReaderLibrary.h"

namespace cardreader::test {

struct Extras {
    static constexpr std::size_t FingerprintCapacity = 1024;
    static constexpr std::size_t AddressSize = 70;
    static constexpr std::size_t SamIdStringSize = 33;

    int readFingerprints = -1;
    int appendedAddress = -1;
    int samIdResult = -1;
    std::array<unsigned char, TextCapacity + Guard> text{};
    std::array<unsigned char, PhotoCapacity + Guard> photo{};
    std::array<unsigned char, FingerprintCapacity + Guard> fingerprints{};
    std::array<unsigned char, AddressSize + Guard> address{};
    std::array<char, SamIdStringSize + Guard> samId{};
    unsigned int textLen = 0, photoLen = 0, fingerprintsLen = 0, addressLen = 0;

    Extras() {
        SetGuard(text, TextCapacity);
        SetGuard(photo, PhotoCapacity);
        SetGuard(fingerprints, FingerprintCapacity);
        SetGuard(address, AddressSize);
        SetGuard(samId, SamIdStringSize);
    }

    // The address buffer as UCS-2.
    std::u16string Address() const {
        std::u16string s;
        for (std::size_t i = 0; i + 1 < AddressSize; i += 2)
            s.push_back(static_cast<char16_t>(address[i] | address[i + 1] << 8));
        return s;
    }
    // The module ID's string, up to its NUL (or the buffer's end).
    std::string SamId() const { return std::string(samId.data(), strnlen(samId.data(), SamIdStringSize)); }

    void ReadFingerprints(const ReaderLibrary& library, int port) {
        readFingerprints = library.readFingerprints(port, text.data(), &textLen, photo.data(), &photoLen,
                                                    fingerprints.data(), &fingerprintsLen, 1);
        EXPECT_TRUE(GuardKept(text, TextCapacity)) << "text buffer overrun";
        EXPECT_TRUE(GuardKept(photo, PhotoCapacity)) << "photo buffer overrun";
        EXPECT_TRUE(GuardKept(fingerprints, FingerprintCapacity)) << "fingerprint buffer overrun";
        if (readFingerprints != 0x90) {
            EXPECT_TRUE(Zero(text, TextCapacity) && Zero(photo, PhotoCapacity) &&
                        Zero(fingerprints, FingerprintCapacity) && textLen == 0 && photoLen == 0 &&
                        fingerprintsLen == 0)
                << "a failed read with fingerprints wrote";
        }
    }

    void ReadAppendedAddress(const ReaderLibrary& library, int port) {
        appendedAddress = library.readAppendedAddress(port, address.data(), &addressLen, 1);
        EXPECT_TRUE(GuardKept(address, AddressSize)) << "address buffer overrun";
        if (appendedAddress != 0x90) {
            EXPECT_TRUE(Zero(address, AddressSize) && addressLen == 0) << "a failed appended-address read wrote";
        }
    }

    void ReadSamId(const ReaderLibrary& library, int port) {
        samIdResult = library.samId(port, samId.data(), 1);
        EXPECT_TRUE(GuardKept(samId, SamIdStringSize)) << "module ID buffer overrun";
        if (samIdResult != 0x90) {
            EXPECT_TRUE(Zero(samId, SamIdStringSize)) << "a failed module ID read wrote";
        }
    }

private:
    template <typename Buffer>
    static bool Zero(const Buffer& buffer, std::size_t capacity) {
        return std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(capacity),
                           [](auto b) { return b == 0; });
    }
};

}  // namespace cardreader::test
