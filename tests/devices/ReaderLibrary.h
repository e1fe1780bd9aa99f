// The built reader library, loaded once per test program as the tool loads it.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace cardreader::test {

using FindFn = int (*)(int, unsigned char*, int);
using SelectFn = int (*)(int, unsigned char*, int);
using ReadFn = int (*)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int);
using ReadFingerprintsFn = int (*)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, unsigned char*,
                                   unsigned int*, int);
using ReadAppendedAddressFn = int (*)(int, unsigned char*, unsigned int*, int);
using SamIdFn = int (*)(int, char*, int);

// The port the tests read on, and buffers as large as the tool's, with guard
// bytes behind them that a call must leave alone.
inline constexpr int Port = 1001;
inline constexpr std::size_t FindCapacity = 256;
inline constexpr std::size_t TextCapacity = 257;
inline constexpr std::size_t PhotoCapacity = 1025;
inline constexpr std::size_t Guard = 64;
inline constexpr unsigned char GuardByte = 0xA5;

// The guard behind a buffer's first capacity bytes: set before a call, and
// whether the call left it alone.
template <typename Buffer>
void SetGuard(Buffer& buffer, std::size_t capacity) {
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(capacity), buffer.end(),
              static_cast<typename Buffer::value_type>(GuardByte));
}
template <typename Buffer>
bool GuardKept(const Buffer& buffer, std::size_t capacity) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(capacity), buffer.end(),
                       [](auto b) { return static_cast<unsigned char>(b) == GuardByte; });
}

// What one find, select and read gave, in zeroed buffers like the tool's with
// guard bytes behind them.
struct Reply {
    int find = -1;
    int select = -1;
    int read = -1;
    std::array<unsigned char, FindCapacity + Guard> findBuf{};
    std::array<unsigned char, FindCapacity + Guard> selectBuf{};
    std::array<unsigned char, TextCapacity + Guard> text{};
    std::array<unsigned char, PhotoCapacity + Guard> photo{};
    unsigned int textLen = 0;
    unsigned int photoLen = 0;

    static Reply Guarded() {
        Reply r;
        SetGuard(r.findBuf, FindCapacity);
        SetGuard(r.selectBuf, FindCapacity);
        SetGuard(r.text, TextCapacity);
        SetGuard(r.photo, PhotoCapacity);
        return r;
    }

    void ExpectGuardsKept() const {
        EXPECT_TRUE(GuardKept(findBuf, FindCapacity)) << "find buffer overrun";
        EXPECT_TRUE(GuardKept(selectBuf, FindCapacity)) << "select buffer overrun";
        EXPECT_TRUE(GuardKept(text, TextCapacity)) << "text buffer overrun";
        EXPECT_TRUE(GuardKept(photo, PhotoCapacity)) << "photo buffer overrun";
    }
};

struct ReaderLibrary {
    FindFn find = nullptr;
    SelectFn select = nullptr;
    ReadFn read = nullptr;
    ReadFingerprintsFn readFingerprints = nullptr;
    ReadAppendedAddressFn readAppendedAddress = nullptr;
    SamIdFn samId = nullptr;
    std::string error;

    bool loaded() const {
        return find != nullptr && select != nullptr && read != nullptr && readFingerprints != nullptr &&
               readAppendedAddress != nullptr && samId != nullptr;
    }

    // Kept loaded until the program ends: its settings are read per call anyway.
    static const ReaderLibrary& Get() {
        static const ReaderLibrary library = [] {
            ReaderLibrary l;
            void* handle = dlopen(CARDREADER_BIN_DIR "/libsdtapi.so", RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                l.error = dlerror();
                return l;
            }
            l.find = reinterpret_cast<FindFn>(dlsym(handle, "SDT_StartFindIDCard"));
            l.select = reinterpret_cast<SelectFn>(dlsym(handle, "SDT_SelectIDCard"));
            l.read = reinterpret_cast<ReadFn>(dlsym(handle, "SDT_ReadBaseMsg"));
            l.readFingerprints = reinterpret_cast<ReadFingerprintsFn>(dlsym(handle, "SDT_ReadBaseFPMsg"));
            l.readAppendedAddress = reinterpret_cast<ReadAppendedAddressFn>(dlsym(handle, "SDT_ReadNewAppMsg"));
            l.samId = reinterpret_cast<SamIdFn>(dlsym(handle, "SDT_GetSAMIDToStr"));
            if (!l.loaded()) l.error = "a reader function is missing";
            return l;
        }();
        return library;
    }
};

// A test of the built library's base read: its three calls, bound before
// each test.
class ReaderLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ReaderLibrary& library = ReaderLibrary::Get();
        ASSERT_TRUE(library.loaded()) << library.error;
        find_ = library.find;
        select_ = library.select;
        read_ = library.read;
        library_ = &library;
    }

    FindFn find_ = nullptr;
    SelectFn select_ = nullptr;
    ReadFn read_ = nullptr;
    const ReaderLibrary* library_ = nullptr;
};

}  // namespace cardreader::test
