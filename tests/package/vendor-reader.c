/* A vendor-style reader library for the install test: it exports the three
   reader calls and always answers "no card" (0x80), which the stand-in of
   cardreader-simulator never does with its built-in card; so the answer
   tells which library was loaded. */
#define EXPORT __attribute__((visibility("default")))

EXPORT int SDT_StartFindIDCard(int port, unsigned char* buffer, int openFlag) {
    (void)port; (void)buffer; (void)openFlag;
    return 0x80;
}

EXPORT int SDT_SelectIDCard(int port, unsigned char* buffer, int openFlag) {
    (void)port; (void)buffer; (void)openFlag;
    return 0x81;
}

EXPORT int SDT_ReadBaseMsg(int port, unsigned char* text, unsigned int* textLength, unsigned char* photo,
                           unsigned int* photoLength, int openFlag) {
    (void)port; (void)text; (void)photo; (void)openFlag;
    *textLength = 0;
    *photoLength = 0;
    return 0x41;
}
