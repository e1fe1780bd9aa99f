// Photo block → "picture.wlt" → decoder → "<number><name>.bmp" → photo box and
// "<number><name>.jpg", all beside the program.
#include "reading/PhotoExport.h"

#include <cstdio>

#include "carddata/Error.h"
#include "reading/Bitmap.h"
#include "reading/Messages.h"
#include "reading/OutputFile.h"

namespace cardreader {

namespace {

bool ForbiddenInFileName(unsigned char c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            return c < 0x20 || c == 0x7F;
    }
}

// A photo file that is not this card's photo must never reach the decoder:
// it would decode the previous holder's picture under this holder's name.
void WriteWlt(const std::string& path, std::span<const std::uint8_t> photo) {
    OutputFile file(path);
    if (!file.valid() || !file.Append(photo) || !file.Finish()) throw Error(messages::CannotCreateFile(path));
}

}  // namespace

std::string PhotoBaseName(std::string_view idNumber, std::string_view name) {
    const std::string base = std::string(idNumber).append(name);
    std::string safe;
    safe.reserve(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        const auto c = static_cast<unsigned char>(base[i]);
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < base.size() && static_cast<unsigned char>(base[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(base[i + 1]) >= 0x80) {
            safe += '_';
            ++i;
        } else {
            safe += ForbiddenInFileName(c) ? '_' : base[i];
        }
    }
    return safe;
}

PhotoExport::PhotoExport(PhotoDecoder& decoder, std::string programDir)
    : decoder_(decoder), programDir_(std::move(programDir)) {}

void PhotoExport::Run(std::span<const std::uint8_t> photo, CardView& view) {
    std::string wltPath = programDir_ + std::string(WltFileName);
    WriteWlt(wltPath, photo);
    if (decoder_.GetBmp(wltPath.data(), GetBmpKind) != GetBmpSuccess) return;

    const std::string base =
        programDir_ + PhotoBaseName(view.EditText(EditBox::gmsfhm), view.EditText(EditBox::xm));
    const std::string bmpPath = base + ".bmp";
    // Replacing an older file of this name is deliberate: a renewed card with
    // the same number and name must show its new photo, not the old one.
    std::rename((programDir_ + std::string(DecodedBmpName)).c_str(), bmpPath.c_str());

    const RgbImage picture = LoadBmp(bmpPath);
    view.ShowPicture(picture);
    WriteJpeg(picture, base + ".jpg");
}

}  // namespace cardreader
