// A reader library for the binding's tests, built twice: with the three
// required functions only, and (OPTIONAL_FUNCTIONS) with the optional ones
// too, each giving an answer a test can tell apart.
#include <cstring>

namespace {

constexpr int Success = 0x90;

}  // namespace

extern "C" {

int SDT_StartFindIDCard(int, unsigned char*, int) { return 0x9F; }
int SDT_SelectIDCard(int, unsigned char*, int) { return Success; }
int SDT_ReadBaseMsg(int, unsigned char*, unsigned int* textLen, unsigned char*, unsigned int* photoLen, int) {
    *textLen = 0;
    *photoLen = 0;
    return 0x41;
}

}  // extern "C"

#ifdef OPTIONAL_FUNCTIONS
namespace {

// "朝阳区" and padding, as the appended-address file holds it.
void PutAddress(unsigned char* buffer) {
    const char16_t text[] = u"朝阳区";
    for (int i = 0; i < 35; ++i) {
        const char16_t c = i < 3 ? text[i] : u' ';
        buffer[2 * i] = static_cast<unsigned char>(c & 0xFF);
        buffer[2 * i + 1] = static_cast<unsigned char>(c >> 8);
    }
}

}  // namespace

extern "C" {

int SDT_ReadBaseFPMsg(int, unsigned char*, unsigned int* textLen, unsigned char*, unsigned int* photoLen,
                      unsigned char* fingerprint, unsigned int* fingerprintLen, int) {
    *textLen = 256;
    *photoLen = 1024;
    std::memset(fingerprint, 0x46, 512);
    *fingerprintLen = 512;
    return Success;
}

int SDT_ReadNewAppMsg(int, unsigned char* address, unsigned int* addressLen, int) {
    PutAddress(address);
    *addressLen = 70;
    return Success;
}

int SDT_GetSAMIDToStr(int, char* samId, int) {
    std::strcpy(samId, "05.01-20231217-0000000001-0123456789");
    return Success;
}

}  // extern "C"
#endif
