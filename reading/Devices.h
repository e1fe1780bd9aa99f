// The two device libraries as the read command sees them. The bound vendor
// (or stand-in) libraries implement these; tests substitute fakes.
#pragma once

namespace cardreader {

inline constexpr int ReaderPort = 1001;
inline constexpr int OpenFlag = 1;

// Result codes the read command tells apart.
inline constexpr int FindCardFound = 0x9F;
inline constexpr int FindNoCard = 0x80;
inline constexpr int FindTimeout = 2;
inline constexpr int ReaderSuccess = 0x90;

inline constexpr int GetBmpSuccess = 1;
inline constexpr int GetBmpKind = 2;

// The reader functions a library may lack. One without them binds all the
// same; what needs one asks Offers first.
enum class OptionalFunction { ReadBaseFPMsg, ReadNewAppMsg, GetSAMIDToStr };

inline constexpr OptionalFunction OptionalFunctions[] = {
    OptionalFunction::ReadBaseFPMsg, OptionalFunction::ReadNewAppMsg, OptionalFunction::GetSAMIDToStr};

// The function's name in the reader library.
constexpr const char* OptionalFunctionName(OptionalFunction function) {
    switch (function) {
    case OptionalFunction::ReadBaseFPMsg: return "SDT_ReadBaseFPMsg";
    case OptionalFunction::ReadNewAppMsg: return "SDT_ReadNewAppMsg";
    case OptionalFunction::GetSAMIDToStr: return "SDT_GetSAMIDToStr";
    }
    return "";
}

class Reader {
public:
    virtual ~Reader() = default;
    virtual int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) = 0;
    virtual int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) = 0;
    virtual int ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen,
                            unsigned char* photo, unsigned int* photoLen, int openFlag) = 0;

    // The optional functions. By default a reader has none of them, so a
    // fake that does not stand for one needs nothing; each answers
    // ReaderSuccess on success, and a call to one the reader lacks is never
    // a success.
    virtual bool Offers(OptionalFunction) const { return false; }
    // The base read's text and photo, and the fingerprints behind them.
    virtual int ReadBaseFPMsg(int /*port*/, unsigned char* /*text*/, unsigned int* /*textLen*/,
                              unsigned char* /*photo*/, unsigned int* /*photoLen*/, unsigned char* /*fingerprint*/,
                              unsigned int* /*fingerprintLen*/, int /*openFlag*/) {
        return 0;
    }
    // The latest appended address, UCS-2 like the text block.
    virtual int ReadNewAppMsg(int /*port*/, unsigned char* /*address*/, unsigned int* /*addressLen*/,
                              int /*openFlag*/) {
        return 0;
    }
    // The security module's ID as a NUL-terminated string.
    virtual int GetSAMIDToStr(int /*port*/, char* /*samId*/, int /*openFlag*/) { return 0; }

    // Our own stand-in, whose cards are samples, not a vendor's reader.
    virtual bool Simulated() const { return false; }
};

class PhotoDecoder {
public:
    virtual ~PhotoDecoder() = default;
    virtual int GetBmp(char* wltPath, int kind) = 0;
};

}  // namespace cardreader
