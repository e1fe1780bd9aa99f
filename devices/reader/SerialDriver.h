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

// The calls beyond the base read, with the same results. Buffers: 257 and
// 1,025 as above, 1,024 for the fingerprints, 70 for the appended address,
// 33 for the module ID's hex digits and their NUL.
int ReadWithFingerprints(const std::string& device, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                         unsigned int* photoLen, unsigned char* fingerprints, unsigned int* fingerprintsLen);
int ReadAppendedAddress(const std::string& device, unsigned char* address, unsigned int* length);
int ReadSamId(const std::string& device, char* samId);

}  // namespace simreader::serial
