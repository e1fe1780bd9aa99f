// What the read command and the photo stage need of the window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "carddata/CardText.h"

namespace cardreader {

struct RgbImage;

enum class EditBox { xm, xb, mz, cs, zz, gmsfhm, qfjg, yxqx };

// Full paths of the two photo files a read has just written, and the JPEG's
// bytes as encoded: another copy of the program may replace the file before
// anyone reads it back.
struct PhotoFiles {
    std::string bmp;
    std::string jpg;
    std::vector<std::uint8_t> jpeg;
};

class CardView {
public:
    virtual ~CardView() = default;
    // A line is taken up to its first NUL.
    virtual void AppendLog(std::string_view line) = 0;
    virtual void SetEditText(EditBox box, std::string_view text) = 0;
    virtual std::string EditText(EditBox box) const = 0;
    // Shows the picture in the photo box and repaints it at once.
    virtual void ShowPicture(const RgbImage& picture) = 0;
    // Leaves the photo box empty, so no earlier holder's face stays beside
    // this card's texts.
    virtual void ClearPicture() = 0;

    // For a view that wants the card as data rather than as boxes; the
    // window needs neither. The block is called for before any text is shown.
    virtual void TextBlockRead(CardText text) { (void)text; }
    virtual void PhotoSaved(const PhotoFiles& files) { (void)files; }
};

}  // namespace cardreader
