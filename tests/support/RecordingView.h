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
        enum Kind { Log, Edit, Picture, ClearPicture } kind;
        EditBox box;
        std::string text;
    };

    void AppendLog(std::string_view line) override {
        log.emplace_back(line);
        events.push_back({Event::Log, EditBox::xm, std::string(line)});
    }
    void SetEditText(EditBox box, std::string_view text) override {
        // An edit box shows its text up to the first NUL, like the window's.
        std::string shown(text.substr(0, text.find('\0')));
        edits[static_cast<std::size_t>(box)] = shown;
        events.push_back({Event::Edit, box, shown});
    }
    std::string EditText(EditBox box) const override { return edits[static_cast<std::size_t>(box)]; }
    void ShowPicture(const RgbImage& image) override {
        picture = image;
        events.push_back({Event::Picture, EditBox::xm, {}});
    }
    void ClearPicture() override {
        picture.reset();
        events.push_back({Event::ClearPicture, EditBox::xm, {}});
    }

    void PhotoSaved(const PhotoFiles& files) override { saved = files; }

    const std::string& edit(EditBox box) const { return edits[static_cast<std::size_t>(box)]; }

    std::vector<std::string> log;
    std::array<std::string, 8> edits;
    std::optional<RgbImage> picture;
    PhotoFiles saved;
    std::vector<Event> events;
};

}  // namespace cardreader::test
