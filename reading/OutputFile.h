// A file written whole from offset 0: the photo files beside the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cardreader {

// Rewrites an existing file in place and cuts it to length at the end,
// rather than truncating it on open: on ext4, truncating a file and
// writing it anew costs a block flush at close, several times the rest of
// a read.
class OutputFile {
public:
    // Creates the file if it is missing; valid() tells whether that worked.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Writes all of bytes after what was written before.
    bool Append(std::span<const std::uint8_t> bytes);
    // Cuts the file to what was written and closes it; false if either fails,
    // which is where some file systems report a full disk.
    bool Finish();
    // Leaves the file empty, for a write that is abandoned.
    void Empty();

private:
    int fd_;
    std::uint64_t written_ = 0;
};

}  // namespace cardreader
