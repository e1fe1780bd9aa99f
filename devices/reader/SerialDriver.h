// The three reader calls spoken as commands on a serial line, for a reader on
// a real port or the emulator's pseudo-terminal.
#pragma once

#include <string>

namespace simreader::serial {

// Each returns the reader's status byte (SW3), 1 when the device cannot be
// opened or set up, or 2 when no good answer came in time. Buffers are the
// tool's: 256 bytes for find and select, 257 for text, 1,025 for the photo.
int Find(const std::string& device, unsigned char* findBuf);
int Select(const std::string& device, unsigned char* selectBuf);
int Read(const std::string& device, unsigned char* text, unsigned int* textLen, unsigned char* photo,
         unsigned int* photoLen);

}  // namespace simreader::serial
