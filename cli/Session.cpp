// Turning read results and errors into attempts.
#include "cli/Session.h"

#include "carddata/Error.h"
#include "cli/Messages.h"
#include "cli/RecordView.h"
#include "reading/ErrorText.h"
#include "reading/PhotoExport.h"

namespace cardreader::cli {

namespace {

class NoPhoto : public PhotoStage {
public:
    void Run(std::span<const std::uint8_t>, CardView&) override {}
};

std::unique_ptr<PhotoStage> MakePhotoStage(PhotoDecoder& decoder, const PhotoSettings& settings) {
    if (!settings.enabled) return std::make_unique<NoPhoto>();
    return std::make_unique<PhotoExport>(decoder, settings.dir, PhotoLockWait, DecoderFiles::Examined);
}

}  // namespace

Session::Session(Reader& reader, PhotoDecoder& decoder, PhotoSettings photo, ReadCommand::Pause pause)
    : photo_(MakePhotoStage(decoder, photo)), command_(reader, *photo_, std::move(pause), ShortText::Refused) {}

Session::~Session() = default;

template <typename Step>
Attempt Session::Conclude(Step step) {
    RecordView view;
    Attempt attempt;
    try {
        const ReadResult result = step(view);
        if (result.outcome == ReadOutcome::CardFound) return attempt;
        if (result.outcome != ReadOutcome::CardRead) {
            attempt.status = StatusOf(result.outcome);
            attempt.problem = ReaderProblem(result);
            return attempt;
        }
        attempt.record = view.Record();
        if (view.Photo()) attempt.jpeg = view.Photo()->jpeg;
    } catch (const ConversionError& error) {
        attempt.status = ExitStatus::FieldNotDecoded;
        attempt.problem = messages::FieldNotDecoded(ReportedText(error.message()));
    } catch (const Error& error) {
        // Decoding throws only conversion errors, so any other is the photo
        // stage's, after the eighth text: the texts are the card's all the same.
        attempt.status = ExitStatus::PhotoFailed;
        attempt.problem = messages::PhotoFailed(ReportedText(error.message()));
        view.ClearPicture();
        attempt.record = view.Record();
    }
    return attempt;
}

Attempt Session::Read() {
    return Conclude([this](CardView& view) { return command_.Run(view); });
}

Attempt Session::Find() {
    return Conclude([this](CardView& view) { return command_.Find(view); });
}

Attempt Session::ReadFoundCard() {
    return Conclude([this](CardView& view) { return command_.ReadFoundCard(view); });
}

}  // namespace cardreader::cli
