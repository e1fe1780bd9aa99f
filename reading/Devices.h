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

class Reader {
public:
    virtual ~Reader() = default;
    virtual int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) = 0;
    virtual int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) = 0;
    virtual int ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen,
                            unsigned char* photo, unsigned int* photoLen, int openFlag) = 0;
};

class PhotoDecoder {
public:
    virtual ~PhotoDecoder() = default;
    virtual int GetBmp(char* wltPath, int kind) = 0;
};

}  // namespace cardreader
