// The read command's view for cardread: keeps what the window would show and
// what the card holds beyond it, and turns both into the JSON record.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "carddata/CardKind.h"
#include "cli/Outcome.h"
#include "reading/CardView.h"

namespace cardreader::cli {

class RecordView : public CardView {
public:
    void AppendLog(std::string_view) override {}
    void SetEditText(EditBox box, std::string_view text) override;
    std::string EditText(EditBox box) const override;
    void ShowPicture(const RgbImage&) override {}
    void ClearPicture() override { photo_.reset(); }
    void TextBlockRead(CardText text) override;
    void PhotoSaved(const PhotoFiles& files) override { photo_ = files; }

    // Only meaningful once TextBlockRead was called; photo is null unless
    // both files were saved.
    Json Record() const;
    // The files and JPEG bytes of a saved photo, none otherwise.
    const std::optional<PhotoFiles>& Photo() const { return photo_; }

private:
    std::array<std::string, DisplayCount> texts_;  // by EditBox
    std::optional<CardDetails> details_;
    std::optional<PhotoFiles> photo_;
};

}  // namespace cardreader::cli
