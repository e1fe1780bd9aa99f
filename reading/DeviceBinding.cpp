// dlopen-based binding of the reader library and the photo decoder, so a
// vendor's library dropped where the program looks replaces ours with no rebuild.
#include "reading/DeviceBinding.h"

#include <dlfcn.h>

#include <memory>
#include <vector>

#include "carddata/Error.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

struct Closer {
    void operator()(void* handle) const { dlclose(handle); }
};
using Handle = std::unique_ptr<void, Closer>;

std::string LastDlError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

struct Library {
    Handle handle;
    std::string loadedFrom;
};

// A bare file name makes the dynamic loader search its own path list, which
// never includes the working directory unless the user put it there.
Library Load(const LibrarySearch& search, std::string_view name) {
    std::vector<messages::LookedIn> looked;
    for (const std::string& dir : search.dirs) {
        const std::string path = dir + std::string(name);
        if (Handle handle{dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)}) return {std::move(handle), path};
        looked.push_back({dir, LastDlError()});
    }
    const std::string bare(name);
    if (search.systemPath) {
        if (Handle handle{dlopen(bare.c_str(), RTLD_NOW | RTLD_LOCAL)}) return {std::move(handle), bare};
        looked.push_back({std::string(messages::SystemLibraryPath), LastDlError()});
    }
    throw Error(messages::CannotLoadLibrary(bare, looked));
}

template <typename Function>
Function Resolve(const Library& library, std::string_view libraryName, const char* symbol) {
    dlerror();
    void* address = dlsym(library.handle.get(), symbol);
    if (address == nullptr) {
        throw Error(messages::CannotBindFunction(symbol, libraryName, library.loadedFrom, LastDlError()));
    }
    return reinterpret_cast<Function>(address);
}

// None when the library lacks the symbol: an optional function.
template <typename Function>
Function ResolveOptional(const Library& library, const char* symbol) {
    dlerror();
    return reinterpret_cast<Function>(dlsym(library.handle.get(), symbol));
}

}  // namespace

struct DeviceLibraries::Impl {
    Library reader;
    Library decoder;
    int (*startFind)(int, unsigned char*, int) = nullptr;
    int (*select)(int, unsigned char*, int) = nullptr;
    int (*readBaseMsg)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int) = nullptr;
    int (*getBmp)(char*, int) = nullptr;
    // Optional: null when the library lacks them.
    int (*readBaseFPMsg)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, unsigned char*,
                         unsigned int*, int) = nullptr;
    int (*readNewAppMsg)(int, unsigned char*, unsigned int*, int) = nullptr;
    int (*getSamIdToStr)(int, char*, int) = nullptr;
    bool simulated = false;
};

std::unique_ptr<DeviceLibraries> DeviceLibraries::Bind(const std::string& programDir) {
    return Bind(DefaultLibrarySearch(programDir));
}

std::unique_ptr<DeviceLibraries> DeviceLibraries::Bind(const LibrarySearch& search) {
    auto impl = std::make_unique<Impl>();
    impl->reader = Load(search, ReaderLibraryName);
    impl->startFind = Resolve<decltype(impl->startFind)>(impl->reader, ReaderLibraryName, "SDT_StartFindIDCard");
    impl->select = Resolve<decltype(impl->select)>(impl->reader, ReaderLibraryName, "SDT_SelectIDCard");
    impl->readBaseMsg = Resolve<decltype(impl->readBaseMsg)>(impl->reader, ReaderLibraryName, "SDT_ReadBaseMsg");
    impl->readBaseFPMsg = ResolveOptional<decltype(impl->readBaseFPMsg)>(
        impl->reader, OptionalFunctionName(OptionalFunction::ReadBaseFPMsg));
    impl->readNewAppMsg = ResolveOptional<decltype(impl->readNewAppMsg)>(
        impl->reader, OptionalFunctionName(OptionalFunction::ReadNewAppMsg));
    impl->getSamIdToStr = ResolveOptional<decltype(impl->getSamIdToStr)>(
        impl->reader, OptionalFunctionName(OptionalFunction::GetSAMIDToStr));
    // Only whether the symbol is there: its value is the library's, and never read.
    impl->simulated = ResolveOptional<void*>(impl->reader, SimulatedReaderMarker) != nullptr;
    impl->decoder = Load(search, DecoderLibraryName);
    impl->getBmp = Resolve<decltype(impl->getBmp)>(impl->decoder, DecoderLibraryName, "GetBmp");
    return std::unique_ptr<DeviceLibraries>(new DeviceLibraries(std::move(impl)));
}

DeviceLibraries::DeviceLibraries(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceLibraries::~DeviceLibraries() = default;

int DeviceLibraries::StartFindIDCard(int port, unsigned char* findBuf, int openFlag) {
    return impl_->startFind(port, findBuf, openFlag);
}

int DeviceLibraries::SelectIDCard(int port, unsigned char* selectBuf, int openFlag) {
    return impl_->select(port, selectBuf, openFlag);
}

int DeviceLibraries::ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                                 unsigned int* photoLen, int openFlag) {
    return impl_->readBaseMsg(port, text, textLen, photo, photoLen, openFlag);
}

int DeviceLibraries::GetBmp(char* wltPath, int kind) { return impl_->getBmp(wltPath, kind); }

bool DeviceLibraries::Offers(OptionalFunction function) const {
    switch (function) {
    case OptionalFunction::ReadBaseFPMsg: return impl_->readBaseFPMsg != nullptr;
    case OptionalFunction::ReadNewAppMsg: return impl_->readNewAppMsg != nullptr;
    case OptionalFunction::GetSAMIDToStr: return impl_->getSamIdToStr != nullptr;
    }
    return false;
}

// A caller that did not ask Offers gets the default's refusal, not a jump
// through a null pointer.
int DeviceLibraries::ReadBaseFPMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                                   unsigned int* photoLen, unsigned char* fingerprint, unsigned int* fingerprintLen,
                                   int openFlag) {
    if (impl_->readBaseFPMsg == nullptr)
        return Reader::ReadBaseFPMsg(port, text, textLen, photo, photoLen, fingerprint, fingerprintLen, openFlag);
    return impl_->readBaseFPMsg(port, text, textLen, photo, photoLen, fingerprint, fingerprintLen, openFlag);
}

int DeviceLibraries::ReadNewAppMsg(int port, unsigned char* address, unsigned int* addressLen, int openFlag) {
    if (impl_->readNewAppMsg == nullptr) return Reader::ReadNewAppMsg(port, address, addressLen, openFlag);
    return impl_->readNewAppMsg(port, address, addressLen, openFlag);
}

int DeviceLibraries::GetSAMIDToStr(int port, char* samId, int openFlag) {
    if (impl_->getSamIdToStr == nullptr) return Reader::GetSAMIDToStr(port, samId, openFlag);
    return impl_->getSamIdToStr(port, samId, openFlag);
}

bool DeviceLibraries::Simulated() const { return impl_->simulated; }

const std::string& DeviceLibraries::ReaderFile() const { return impl_->reader.loadedFrom; }

}  // namespace cardreader
