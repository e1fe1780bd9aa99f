// The window's layout as designed at a window-font text height of 13 pixels,
// and the one rule that fits it to the font we actually get.
#pragma once

namespace cardreader::app {

// The designer measured the window font at this height; every number below is
// in pixels at that height.
inline constexpr int DesignTextHeight = 13;
inline constexpr int DesignClientWidth = 795;
inline constexpr int DesignClientHeight = 438;
inline constexpr int DesignWindowLeft = 283;
inline constexpr int DesignWindowTop = 146;

inline constexpr int WindowFontPixels = 11;
inline constexpr int ControlFontPixels = 13;
inline constexpr const char* FontFamily = "Noto Sans CJK SC";

struct DesignRect {
    const char* name;
    int left;
    int top;
    int width;
    int height;
};

inline constexpr DesignRect DesignLayout[] = {
    {"Memo1", 8, 8, 777, 89},
    {"Label1", 16, 112, 103, 16},
    {"Edit_xm", 128, 104, 257, 24},
    {"Label2", 16, 160, 103, 16},
    {"Edit_xb", 128, 152, 49, 24},
    {"Label3", 192, 152, 41, 16},
    {"Edit_mz", 240, 152, 145, 24},
    {"Label4", 16, 208, 103, 16},
    {"Edit_cs", 128, 200, 257, 24},
    {"Label5", 16, 248, 103, 16},
    {"Edit_zz", 128, 248, 257, 24},
    {"Label6", 16, 296, 103, 23},
    {"Edit_gmsfhm", 128, 296, 257, 24},
    {"Label7", 408, 272, 73, 16},
    {"Edit_qfjg", 488, 272, 241, 24},
    {"Label8", 408, 320, 73, 16},
    {"Edit_yxqx", 488, 312, 241, 24},
    {"imgPhoto", 512, 112, 121, 145},
    {"Button1", 64, 400, 75, 25},
    {"Button2", 208, 400, 75, 25},
};

struct ScreenArea {
    int left;
    int top;
    int width;
    int height;
};

struct Corner {
    int left;
    int top;

    friend constexpr bool operator==(Corner, Corner) = default;
};

// The window's outer top-left corner: the design's, as long as the whole
// outer frame then fits in the screen's available area; otherwise moved left
// and up by the least that makes it fit, but never past the area's own
// top-left corner, so the title bar stays reachable on a screen too small.
constexpr Corner WindowCorner(ScreenArea available, int frameWidth, int frameHeight) {
    auto axis = [](int design, int start, int room, int size) {
        const int fitted = design + size > start + room ? start + room - size : design;
        return fitted < start ? start : fitted;
    };
    return {axis(DesignWindowLeft, available.left, available.width, frameWidth),
            axis(DesignWindowTop, available.top, available.height, frameHeight)};
}

// A design length at the measured text height, rounded to the nearest pixel
// (an exact half cannot occur: 13 is odd). Positions and sizes are scaled one
// by one, so a control's right edge may move a pixel against its neighbour's,
// as it did in the toolkit the layout was drawn for.
constexpr int Scaled(int length, int textHeight) {
    return static_cast<int>((2LL * length * textHeight + DesignTextHeight) / (2LL * DesignTextHeight));
}

}  // namespace cardreader::app
