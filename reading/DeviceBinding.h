// Binds the reader library and the photo decoder at start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reading/Devices.h"
#include "reading/Installation.h"

namespace cardreader {

inline constexpr std::string_view ReaderLibraryName = "libsdtapi.so";
inline constexpr std::string_view DecoderLibraryName = "libwltrs.so";
// The symbol only the simulated reader exports; a vendor's never does.
inline constexpr const char* SimulatedReaderMarker = "simreader_simulated_reader";

class DeviceLibraries : public Reader, public PhotoDecoder {
public:
    // Looks where this build's layout says (DefaultLibrarySearch): a folder
    // build in programDir first, then through the system's library path; an
    // installed one in the admin directory, then the simulator's. Never in
    // the working directory.
    // Throws Error naming the library, the function if one is missing, and
    // the places looked in; an optional function the reader library lacks is
    // no error (Offers says).
    static std::unique_ptr<DeviceLibraries> Bind(const std::string& programDir);
    // Looks in search's directories in turn. Throws Error naming the library,
    // the function if one is missing, and the places looked in.
    static std::unique_ptr<DeviceLibraries> Bind(const LibrarySearch& search);

    ~DeviceLibraries() override;
    DeviceLibraries(const DeviceLibraries&) = delete;
    DeviceLibraries& operator=(const DeviceLibraries&) = delete;

    int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) override;
    int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) override;
    int ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                    unsigned int* photoLen, int openFlag) override;
    int GetBmp(char* wltPath, int kind) override;

    bool Offers(OptionalFunction function) const override;
    int ReadBaseFPMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                      unsigned int* photoLen, unsigned char* fingerprint, unsigned int* fingerprintLen,
                      int openFlag) override;
    int ReadNewAppMsg(int port, unsigned char* address, unsigned int* addressLen, int openFlag) override;
    int GetSAMIDToStr(int port, char* samId, int openFlag) override;
    // The reader library exports SimulatedReaderMarker.
    bool Simulated() const override;

    // The reader library's file as it was loaded: a path beside the program,
    // or the bare name the system's path resolved.
    const std::string& ReaderFile() const;

private:
    struct Impl;
    explicit DeviceLibraries(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace cardreader
