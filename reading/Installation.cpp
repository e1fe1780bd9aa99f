// The two layouts' places, chosen by the build: debian/rules configures an
// installed build, every other build is a folder.
#include "reading/Installation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "carddata/Error.h"
#include "reading/Messages.h"

#ifndef CARDREADER_INSTALLED
#define CARDREADER_INSTALLED 0
#endif
#ifndef CARDREADER_ADMIN_LIB_DIR
#define CARDREADER_ADMIN_LIB_DIR "/usr/local/lib/cardreader"
#endif
#ifndef CARDREADER_SIMULATOR_LIB_DIR
#define CARDREADER_SIMULATOR_LIB_DIR "/usr/lib/cardreader"
#endif

namespace cardreader {

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

Layout BuildLayout() { return CARDREADER_INSTALLED ? Layout::Installed : Layout::Folder; }

std::string AdminLibraryDir() { return WithSlash(CARDREADER_ADMIN_LIB_DIR); }

std::string SimulatorLibraryDir() { return WithSlash(CARDREADER_SIMULATOR_LIB_DIR); }

std::string_view PhotoPlace(Layout layout) {
    return layout == Layout::Installed ? "into $XDG_DATA_HOME/cardreader/ (~/.local/share/cardreader/ when unset)"
                                       : "beside the program";
}

LibrarySearch LibrarySearchFor(Layout layout, const std::string& programDir) {
    if (layout == Layout::Installed) return {{AdminLibraryDir(), SimulatorLibraryDir()}, false};
    return {{programDir}, true};
}

LibrarySearch DefaultLibrarySearch(const std::string& programDir) {
    return LibrarySearchFor(BuildLayout(), programDir);
}

std::string PhotoDirFor(Layout layout, const std::string& programDir, const char* xdgDataHome, const char* home) {
    if (layout == Layout::Folder) return programDir;
    std::string dir;
    // The XDG rules: an unset, empty or relative value means the default.
    if (xdgDataHome != nullptr && xdgDataHome[0] == '/')
        dir = WithSlash(xdgDataHome) + "cardreader/";
    else if (home != nullptr && home[0] == '/')
        dir = WithSlash(home) + ".local/share/cardreader/";
    else
        throw Error(messages::PhotoDirUnusable("$XDG_DATA_HOME/cardreader", messages::NoHomeDirectory));
    if (const int error = CreatePrivateDirectories(dir); error != 0)
        throw Error(messages::PhotoDirUnusable(dir, std::strerror(error)));
    return dir;
}

std::string DefaultPhotoDir(const std::string& programDir) {
    return PhotoDirFor(BuildLayout(), programDir, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

int CreatePrivateDirectories(const std::string& dir) {
    if (dir.empty()) return ENOENT;
    // The usual case, a directory made by an earlier run: one call, not one
    // for every parent.
    if (struct stat info {}; ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    // Each parent in turn, from the root down, so that every directory this
    // call makes gets 0700 and none that exists is changed.
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = dir.find('/', end + 1);
        const std::string part = dir.substr(0, end);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0700) == 0) {
            // mkdir takes the umask away; a umask that removes the owner's
            // own bits would leave a directory we cannot use.
            if (::chmod(part.c_str(), 0700) != 0) return errno;
            continue;
        }
        if (errno != EEXIST) return errno;
        struct stat info {};
        if (::stat(part.c_str(), &info) != 0) return errno;
        if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    }
    return 0;
}

}  // namespace cardreader
