// wltportrait: draws the cartoon head-and-shoulders pictures behind the sample
// cards' photos, as 102 x 126 PPM files for wltpack. Drawings, nobody's face.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Files.h"
#include "PhotoFormat.h"

namespace {

struct Colour {
    double r, g, b;
};

using Shape = std::function<bool(double x, double y)>;

struct Layer {
    Shape shape;
    Colour colour;
};

Shape Ellipse(double cx, double cy, double rx, double ry) {
    return [=](double x, double y) {
        const double dx = (x - cx) / rx;
        const double dy = (y - cy) / ry;
        return dx * dx + dy * dy <= 1.0;
    };
}

Shape Rect(double left, double top, double right, double bottom) {
    return [=](double x, double y) { return x >= left && x < right && y >= top && y < bottom; };
}

Shape Both(Shape a, Shape b) {
    return [=](double x, double y) { return a(x, y) && b(x, y); };
}

Shape Either(Shape a, Shape b) {
    return [=](double x, double y) { return a(x, y) || b(x, y); };
}

Shape Without(Shape a, Shape b) {
    return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

Shape Above(double limit) {
    return [=](double, double y) { return y < limit; };
}

// The lower rim of an ellipse: a smile, or a brow when turned over.
Shape Arc(double cx, double cy, double rx, double ry, double thickness, bool lower) {
    const Shape outer = Ellipse(cx, cy, rx, ry);
    const Shape inner = Ellipse(cx, cy + (lower ? -thickness : thickness), rx, ry);
    return [=](double x, double y) { return outer(x, y) && !inner(x, y) && (lower ? y > cy : y < cy); };
}

// Everything a face has in common, in the painter's order: what is drawn later
// covers what was drawn before.
struct Sitter {
    Colour background, skin, hair, shirt, collar, eyes, lips;
    std::vector<Layer> behindHead;  // long hair falling behind the shoulders
    std::vector<Layer> overHead;    // fringe, glasses, a tie
};

constexpr double Mid = wlt::PhotoWidth / 2.0;

Colour Shade(Colour c, double factor) { return {c.r * factor, c.g * factor, c.b * factor}; }

std::vector<Layer> Compose(const Sitter& s) {
    std::vector<Layer> layers;
    layers.push_back({Rect(0, 0, wlt::PhotoWidth, wlt::PhotoHeight), s.background});
    layers.insert(layers.end(), s.behindHead.begin(), s.behindHead.end());
    layers.push_back({Rect(Mid - 9, 74, Mid + 9, 110), Shade(s.skin, 0.9)});                // neck
    layers.push_back({Ellipse(Mid, 152, 56, 52), s.shirt});                                  // shoulders
    layers.push_back({Both(Ellipse(Mid, 152, 56, 52),                                        // collar
                           [](double x, double y) { return std::abs(x - Mid) < (y - 94) * 0.7 && y < 116; }),
                      s.collar});
    layers.push_back({Both(Rect(0, 0, wlt::PhotoWidth, 112),                                 // open neck
                           [](double x, double y) { return std::abs(x - Mid) < (y - 96) * 0.45; }),
                      Shade(s.skin, 0.9)});
    layers.push_back({Ellipse(Mid - 22, 60, 4.5, 7), Shade(s.skin, 0.95)});                  // ears
    layers.push_back({Ellipse(Mid + 22, 60, 4.5, 7), Shade(s.skin, 0.95)});
    layers.push_back({Ellipse(Mid, 58, 22, 28), s.skin});                                    // face
    for (double side : {-1.0, 1.0}) {
        const double eye = Mid + side * 9;
        layers.push_back({Ellipse(eye, 57, 4.2, 2.8), {250, 250, 248}});
        layers.push_back({Ellipse(eye, 57, 2.2, 2.2), s.eyes});
        layers.push_back({Arc(eye, 53, 5.5, 2.5, 1.3, false), Shade(s.hair, 0.8)});          // brows
    }
    layers.push_back({Arc(Mid, 63, 2.5, 4.5, 1.2, true), Shade(s.skin, 0.78)});             // nose
    layers.push_back({Arc(Mid, 70, 7.5, 5, 1.6, true), s.lips});                            // smile
    layers.insert(layers.end(), s.overHead.begin(), s.overHead.end());
    return layers;
}

// A short crop: a cap of hair over the crown and a straight fringe.
Sitter Han() {
    Sitter s{{236, 240, 244}, {241, 206, 176}, {34, 30, 32}, {52, 96, 168}, {246, 246, 246},
             {40, 30, 26}, {196, 92, 86}, {}, {}};
    const Shape cap = Ellipse(Mid, 50, 24.5, 25);
    s.behindHead.push_back({cap, s.hair});
    s.overHead.push_back({Both(cap, [](double x, double y) { return y < 39 + 1.5 * std::sin(x * 0.6); }), s.hair});
    return s;
}

// Long hair framing the face and falling to the shoulders, with full bangs.
Sitter Korean() {
    Sitter s{{244, 240, 236}, {248, 218, 196}, {62, 40, 30}, {196, 64, 84}, {250, 226, 232},
             {46, 30, 24}, {214, 86, 98}, {}, {}};
    const Shape crown = Ellipse(Mid, 54, 29, 30);
    const Shape fall = Both(Rect(Mid - 29, 54, Mid + 29, 108), Ellipse(Mid, 80, 29, 30));
    s.behindHead.push_back({Either(crown, fall), s.hair});
    s.overHead.push_back({Both(crown, Above(42)), s.hair});
    s.overHead.push_back({Without(Both(Ellipse(Mid, 56, 26, 32), Rect(Mid - 27, 40, Mid + 27, 80)),
                                  Ellipse(Mid, 60, 20.5, 28)),
                          s.hair});
    for (double side : {-1.0, 1.0}) {
        s.overHead.push_back({Ellipse(Mid + side * 13, 66, 3.5, 2), {244, 186, 180}});     // cheeks
    }
    return s;
}

// Curly light-brown hair, round glasses, a jacket and tie.
Sitter LongTerm() {
    Sitter s{{232, 238, 242}, {198, 146, 110}, {150, 104, 60}, {70, 98, 72}, {240, 240, 236},
             {58, 72, 96}, {150, 76, 70}, {}, {}};
    Shape curls = Ellipse(Mid, 46, 22, 20);
    for (int i = 0; i <= 8; ++i) {
        const double angle = 3.14159265358979 * (1.05 + 0.9 * i / 8.0);
        curls = Either(curls, Ellipse(Mid + 23 * std::cos(angle), 50 + 24 * std::sin(angle), 7, 7));
    }
    s.behindHead.push_back({curls, s.hair});
    s.overHead.push_back({Both(curls, Above(38)), s.hair});
    const Colour frame{44, 40, 40};
    for (double side : {-1.0, 1.0}) {
        const double eye = Mid + side * 9;
        s.overHead.push_back({Without(Ellipse(eye, 57, 7, 5.8), Ellipse(eye, 57, 5.8, 4.6)), frame});
    }
    s.overHead.push_back({Rect(Mid - 2.5, 56, Mid + 2.5, 57.2), frame});
    const Shape tie = [](double x, double y) { return y > 100 && std::abs(x - Mid) < 1.5 + (y - 100) * 0.12; };
    s.overHead.push_back({tie, {150, 40, 46}});
    return s;
}

// A chin-length bob with a fringe swept to one side, and a round red collar.
Sitter Permit() {
    Sitter s{{238, 242, 240}, {244, 212, 186}, {28, 22, 24}, {232, 232, 222}, {208, 60, 72},
             {36, 26, 22}, {200, 80, 90}, {}, {}};
    const Shape crown = Ellipse(Mid, 54, 27, 28);
    const Shape bob = Both(Rect(Mid - 27, 54, Mid + 27, 84), Ellipse(Mid, 62, 27, 30));
    s.behindHead.push_back({Either(crown, bob), s.hair});
    s.overHead.push_back({Both(crown, [](double x, double y) { return y < 46 - 0.22 * (x - Mid + 22); }), s.hair});
    return s;
}

// Short fair hair and a trimmed beard that leaves the smile free.
Sitter Foreign() {
    Sitter s{{230, 236, 244}, {236, 196, 170}, {214, 178, 110}, {40, 44, 60}, {236, 236, 240},
             {70, 110, 150}, {186, 110, 100}, {}, {}};
    const Shape cap = Ellipse(Mid, 48, 24, 24);
    s.behindHead.push_back({cap, s.hair});
    s.overHead.push_back({Both(cap, Above(40)), s.hair});
    const Shape jaw = Both(Ellipse(Mid, 59, 23, 29.5), [](double, double y) { return y > 64; });
    s.overHead.push_back({Without(jaw, Ellipse(Mid, 70, 9, 4.8)), Shade(s.hair, 0.85)});
    return s;
}

// Greying hair parted on one side, and a dark green jacket.
Sitter Moved() {
    Sitter s{{234, 238, 236}, {232, 192, 160}, {120, 116, 112}, {46, 84, 62}, {236, 236, 228},
             {48, 36, 30}, {176, 88, 80}, {}, {}};
    const Shape cap = Ellipse(Mid, 49, 24, 24.5);
    s.behindHead.push_back({cap, s.hair});
    s.overHead.push_back({Both(cap, [](double x, double y) { return y < 38 + 0.25 * (x - Mid + 8); }), s.hair});
    return s;
}

// Hair drawn back into a bun on top, and a warm orange blouse.
Sitter Fingerprints() {
    Sitter s{{240, 236, 240}, {240, 200, 172}, {44, 32, 28}, {220, 120, 50}, {248, 236, 220},
             {38, 28, 24}, {204, 84, 90}, {}, {}};
    const Shape crown = Ellipse(Mid, 50, 23.5, 24);
    const Shape bun = Ellipse(Mid, 22, 10, 8);
    s.behindHead.push_back({Either(crown, bun), s.hair});
    s.overHead.push_back({Both(crown, Above(37)), s.hair});
    return s;
}

// Four by four samples a pixel give smooth edges, which also cost the JPEG
// coder far fewer bytes than hard ones.
wlt::Pixels Render(const std::vector<Layer>& layers) {
    constexpr int Samples = 4;
    wlt::Pixels pixels;
    pixels.reserve(wlt::PixelBytes);
    for (int py = 0; py < wlt::PhotoHeight; ++py) {
        for (int px = 0; px < wlt::PhotoWidth; ++px) {
            Colour sum{0, 0, 0};
            for (int sy = 0; sy < Samples; ++sy) {
                for (int sx = 0; sx < Samples; ++sx) {
                    const double x = px + (sx + 0.5) / Samples;
                    const double y = py + (sy + 0.5) / Samples;
                    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
                        if (!layer->shape(x, y)) continue;
                        sum = {sum.r + layer->colour.r, sum.g + layer->colour.g, sum.b + layer->colour.b};
                        break;
                    }
                }
            }
            for (double channel : {sum.r, sum.g, sum.b}) {
                pixels.push_back(static_cast<std::uint8_t>(std::lround(channel / (Samples * Samples))));
            }
        }
    }
    return pixels;
}

std::vector<std::uint8_t> Ppm(const wlt::Pixels& pixels) {
    const std::string header =
        "P6\n" + std::to_string(wlt::PhotoWidth) + " " + std::to_string(wlt::PhotoHeight) + "\n255\n";
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

struct Portrait {
    std::string_view name;
    Sitter (*sitter)();
};

constexpr Portrait Portraits[] = {
    {"han", Han},         {"korean", Korean},   {"longterm", LongTerm},         {"permit", Permit},
    {"foreign", Foreign}, {"moved", Moved},     {"fingerprints", Fingerprints},
};

}  // namespace

int main(int argc, char** argv) {
    const Portrait* chosen = nullptr;
    if (argc == 3) {
        for (const Portrait& portrait : Portraits) {
            if (portrait.name == argv[1]) chosen = &portrait;
        }
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: wltportrait han|korean|longterm|permit|foreign|moved|fingerprints PICTURE.ppm\n");
        return 2;
    }
    if (!wlt::WriteFileWhole(argv[2], Ppm(Render(Compose(chosen->sitter()))))) {
        std::fprintf(stderr, "wltportrait: %s: cannot write it\n", argv[2]);
        return 1;
    }
    return 0;
}
