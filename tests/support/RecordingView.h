// A CardView that remembers everything the read command did to it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "reading/RgbImage.h"
#include "reading/CardView.h"

namespace cardreader::test {

class RecordingView : public CardView {
public:
    struct Event {
        enum Kind { Log, Text, Picture, ClearPicture } kind;
        Display field;
        std::string text;
    };

    void AppendLog(std::string_view line) override {
        log.emplace_back(line);
        events.push_back({Event::Log, Display::None, std::string(line)});
    }
    void ShowText(Display field, std::string_view text) override {
        // An edit box shows its text up to the first NUL, like the window's.
        std::string shown(text.substr(0, text.find('\0')));
        texts[static_cast<std::size_t>(field)] = shown;
        events.push_back({Event::Text, field, shown});
    }
    void ShowPicture(const RgbImage& image) override {
        picture = image;
        events.push_back({Event::Picture, Display::None, {}});
    }
    void ClearPicture() override {
        picture.reset();
        events.push_back({Event::ClearPicture, Display::None, {}});
    }

    const std::string& text(Display field) const { return texts[static_cast<std::size_t>(field)]; }

    std::vector<std::string> log;
    std::array<std::string, DisplayCount> texts;
    std::optional<RgbImage> picture;
    std::vector<Event> events;
};

}  // namespace cardreader::test
