// What the read command and the photo stage tell the window while a read
// goes on, in the order it happens.
#pragma once

#include <string_view>

#include "carddata/CardLayout.h"

namespace cardreader {

struct RgbImage;

class CardView {
public:
    virtual ~CardView() = default;
    // A line is taken up to its first NUL.
    virtual void AppendLog(std::string_view line) = 0;
    // One display text, up to its first NUL, as soon as it is decoded and
    // before the next is: they come in display order, so a text that cannot
    // be decoded leaves the earlier ones shown.
    virtual void ShowText(Display field, std::string_view text) = 0;
    // Shows the picture in the photo box and repaints it at once.
    virtual void ShowPicture(const RgbImage& picture) = 0;
    // Leaves the photo box empty, so no earlier holder's face stays beside
    // this card's texts.
    virtual void ClearPicture() = 0;
};

// For a caller that wants only the read's result.
class NoView final : public CardView {
public:
    void AppendLog(std::string_view) override {}
    void ShowText(Display, std::string_view) override {}
    void ShowPicture(const RgbImage&) override {}
    void ClearPicture() override {}
};

}  // namespace cardreader
