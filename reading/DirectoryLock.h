// An exclusive lock on a directory, held by whoever works with the files in it.
#pragma once

#include <chrono>
#include <string>

#include "reading/FileDescriptor.h"

namespace cardreader {

// flock on the directory's own descriptor: no lock file appears beside the
// photos, and a killed holder's lock goes with its descriptor.
class DirectoryLock {
public:
    // Waits up to `wait` for the lock; locked() tells whether it came.
    DirectoryLock(const std::string& dir, std::chrono::milliseconds wait);

    bool locked() const { return locked_; }

private:
    FileDescriptor fd_;
    bool locked_ = false;
};

}  // namespace cardreader
