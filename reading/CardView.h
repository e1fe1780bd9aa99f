// What the read command and the photo stage need of the window.
#pragma once

#include <string>
#include <string_view>

namespace cardreader {

struct RgbImage;

enum class EditBox { xm, xb, mz, cs, zz, gmsfhm, qfjg, yxqx };

class CardView {
public:
    virtual ~CardView() = default;
    // A line is taken up to its first NUL.
    virtual void AppendLog(std::string_view line) = 0;
    virtual void SetEditText(EditBox box, std::string_view text) = 0;
    virtual std::string EditText(EditBox box) const = 0;
    // Shows the picture in the photo box and repaints it at once.
    virtual void ShowPicture(const RgbImage& picture) = 0;
};

}  // namespace cardreader
