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

}  // namespace

struct DeviceLibraries::Impl {
    Library reader;
    Library decoder;
    int (*startFind)(int, unsigned char*, int) = nullptr;
    int (*select)(int, unsigned char*, int) = nullptr;
    int (*readBaseMsg)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int) = nullptr;
    int (*getBmp)(char*, int) = nullptr;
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

}  // namespace cardreader
