// cardread's read command and photo stage, their results as attempts.
#include "cli/CardReading.h"

#include "cli/Record.h"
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

FingerprintRead Other(FingerprintRead fingerprints) {
    return fingerprints == FingerprintRead::Read ? FingerprintRead::Skipped : FingerprintRead::Read;
}

}  // namespace

ReadOptions CardreadReadOptions(FingerprintRead fingerprints) {
    return ReadOptions{.shortText = ShortText::Refused,
                       .appendedAddress = AppendedAddressRead::Read,
                       .fingerprints = fingerprints};
}

CardReading::CardReading(Reader& reader, PhotoDecoder& decoder, PhotoSettings photo, ReadCommand::Pause pause,
                 FingerprintRead fingerprints)
    : reader_(reader),
      photo_(MakePhotoStage(decoder, photo)),
      command_(reader, *photo_, pause, CardreadReadOptions(fingerprints)),
      other_(reader, *photo_, std::move(pause), CardreadReadOptions(Other(fingerprints))),
      fingerprints_(fingerprints) {}

CardReading::~CardReading() = default;

Attempt CardReading::Read() { return AttemptOf(command_.Run(view_), reader_.Simulated()); }

Attempt CardReading::Read(FingerprintRead fingerprints) {
    return AttemptOf((fingerprints == fingerprints_ ? command_ : other_).Run(view_), reader_.Simulated());
}

Attempt CardReading::Find() { return AttemptOf(command_.Find(view_), reader_.Simulated()); }

Attempt CardReading::ReadFoundCard() { return AttemptOf(command_.ReadFoundCard(view_), reader_.Simulated()); }

Attempt CardReading::ReaderInfo(std::string_view libraryFile) {
    NoPhoto noPhoto;
    ReadCommand find(reader_, noPhoto, [](std::chrono::milliseconds) {}, CardreadReadOptions(FingerprintRead::Skipped));
    Attempt found = AttemptOf(find.Find(view_), reader_.Simulated());
    if (found.status != ExitStatus::CardRead && found.status != ExitStatus::NoCard) return found;
    const ModuleId id = ReadModuleId(reader_);
    Attempt info;
    info.record = ReaderInfoRecord(reader_, libraryFile, id);
    info.note = ModuleIdNote(id);
    return info;
}

}  // namespace cardreader::cli
