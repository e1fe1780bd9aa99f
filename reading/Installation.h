// Where the programs find their device libraries and keep their photo files:
// beside the program in a folder build, in fixed system places once installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cardreader {

// A folder build is self-contained and writable; an installed one lies under
// /usr, which is neither its own nor writable. The build decides which.
enum class Layout { Folder, Installed };

// This build's layout (CARDREADER_INSTALLED at configure time).
Layout BuildLayout();

// The directory, ending in "/", where an administrator puts a vendor's device
// libraries: no package owns it, so they outlive upgrades and the removal of
// the simulator.
std::string AdminLibraryDir();

// Where the simulator package puts the stand-in libraries, ending in "/".
std::string SimulatorLibraryDir();

// Where the device libraries are looked for, in order. A directory ends in
// "/"; systemPath adds the dynamic loader's own path list last.
struct LibrarySearch {
    std::vector<std::string> dirs;
    bool systemPath = false;
};

// Folder: beside the program, then the loader's path. Installed: the admin
// directory (a vendor's libraries win), then the simulator's. Never the
// working directory.
LibrarySearch LibrarySearchFor(Layout layout, const std::string& programDir);
LibrarySearch DefaultLibrarySearch(const std::string& programDir);

// The photo stage's directory, ending in "/": the program's own directory
// for a folder build, as it is; $XDG_DATA_HOME/cardreader/ (a relative value
// ignored, as the XDG rules say), else $HOME/.local/share/cardreader/, for an
// installed build, created 0700 with its missing parents. Throws Error with
// the PhotoDirUnusable text.
std::string PhotoDirFor(Layout layout, const std::string& programDir, const char* xdgDataHome, const char* home);

// What both front ends call: PhotoDirFor this build and this environment.
std::string DefaultPhotoDir(const std::string& programDir);

// Where the photo files go by default in a layout, as the programs' --help
// says it: "beside the program", or the private data directory.
std::string_view PhotoPlace(Layout layout);

// Creates dir and its missing parents with mode 0700, whatever the umask:
// the photos hold faces, numbers and names. Existing directories keep their
// mode. Returns the errno of the first failure, 0 on success.
int CreatePrivateDirectories(const std::string& dir);

}  // namespace cardreader
