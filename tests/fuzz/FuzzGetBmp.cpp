// Fuzzes the photo decoder through its one exported call, on photo files as a
// card could carry them: it must make a loadable Picture.bmp or none at all.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "carddata/Error.h"
#include "reading/BmpReader.h"

extern "C" int GetBmp(char* wltPath, int kind);

using namespace cardreader;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir dir;
    static const std::string wlt = dir.path() + "picture.wlt";
    static const std::string bmp = dir.path() + "Picture.bmp";
    // What a previous read left behind; a failed decode must not touch it.
    static const std::vector<std::uint8_t> stale{'o', 'l', 'd'};

    dir.Clear();
    fuzz::WriteFile(wlt, {data, size});
    std::string path = wlt;

    const int result = GetBmp(path.data(), 2);
    Check(result == 1 || result == 0, "GetBmp result for a readable file", std::to_string(result));
    std::vector<std::uint8_t> decoded;
    if (result == 1) {
        Check(fuzz::FileExists(bmp), "GetBmp returned 1 without Picture.bmp");
        decoded = fuzz::ReadFile(bmp);
        try {
            const RgbImage image = LoadBmp(bmp);
            Check(image.width == 102 && image.height == 126, "decoded picture size");
        } catch (const Error& e) {
            fuzz::Fail("GetBmp returned 1 with a Picture.bmp LoadBmp refuses:", e.message());
        }
        Check(dir.Names() == std::set<std::string>{"picture.wlt", "Picture.bmp"}, "files after a decode");
    } else {
        Check(dir.Names() == std::set<std::string>{"picture.wlt"}, "files after a failed decode");
    }

    // Kind 1 names the same picture; and over an old Picture.bmp, a failure
    // leaves it as it was while a success replaces it whole.
    fuzz::WriteFile(bmp, stale);
    const int again = GetBmp(path.data(), 1);
    Check(again == result, "kind 1 and kind 2 disagree");
    Check(fuzz::ReadFile(bmp) == (result == 1 ? decoded : stale), "Picture.bmp after the kind 1 call");
    Check(dir.Names() == std::set<std::string>{"picture.wlt", "Picture.bmp"}, "files after the kind 1 call");

    Check(GetBmp(path.data(), 3) == -1 && fuzz::ReadFile(bmp) == (result == 1 ? decoded : stale),
          "an unknown kind decoded");
    Check(path == wlt, "GetBmp changed the path it was given");
    return 0;
}
