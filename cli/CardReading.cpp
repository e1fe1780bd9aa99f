// cardread's read command and photo stage, their results as attempts.
#include "cli/CardReading.h"

#include "cli/Stop.h"
#include "reading/PhotoExport.h"

namespace cardreader::cli {

namespace {

class NoPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        return {};
    }
};

// A stop signal that ends a one-shot read waits for the stage to finish,
// so the process never ends with a file of it half-written.
class PhotoStageToItsEnd : public PhotoStage {
public:
    explicit PhotoStageToItsEnd(std::unique_ptr<PhotoStage> stage) : stage_(std::move(stage)) {}
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                     CardView& view) override {
        const EndAfterwards toItsEnd;
        return stage_->Run(photo, idNumber, name, view);
    }

private:
    std::unique_ptr<PhotoStage> stage_;
};

std::unique_ptr<PhotoStage> MakePhotoStage(PhotoDecoder& decoder, const PhotoSettings& settings) {
    if (!settings.enabled) return std::make_unique<NoPhoto>();
    return std::make_unique<PhotoStageToItsEnd>(
        std::make_unique<PhotoExport>(decoder, settings.dir, PhotoLockWait, DecoderFiles::Examined));
}

}  // namespace

CardReading::CardReading(Reader& reader, PhotoDecoder& decoder, PhotoSettings photo, ReadCommand::Pause pause)
    : photo_(MakePhotoStage(decoder, photo)), command_(reader, *photo_, std::move(pause), ShortText::Refused) {}

CardReading::~CardReading() = default;

Attempt CardReading::Read() { return AttemptOf(command_.Run(view_)); }

Attempt CardReading::Find() { return AttemptOf(command_.Find(view_)); }

Attempt CardReading::ReadFoundCard() { return AttemptOf(command_.ReadFoundCard(view_)); }

}  // namespace cardreader::cli
