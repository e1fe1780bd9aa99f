// cardread's session, photo stage and read options, and the reader's identity as an attempt.
#include "cli/CardReading.h"

#include "cli/Record.h"
#include "cli/Stop.h"
#include "reading/DeviceBinding.h"
#include "reading/PhotoExport.h"
#include "reading/RememberedPhoto.h"

namespace cardreader::cli {

namespace {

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

}  // namespace

ReadOptions CardreadReadOptions(FingerprintRead fingerprints, const PhotoSettings& photo) {
    return ReadOptions{.shortText = ShortText::Refused,
                       .appendedAddress = AppendedAddressRead::Read,
                       .fingerprints = fingerprints,
                       .photo = photo.enabled ? PhotoRead::Made : PhotoRead::Skipped};
}

std::unique_ptr<PhotoStage> CardreadPhotoStage(PhotoDecoder& decoder, const PhotoSettings& photo) {
    if (!photo.enabled) return nullptr;
    return std::make_unique<PhotoStageToItsEnd>(std::make_unique<RememberedPhoto>(
        std::make_unique<PhotoExport>(decoder, photo.dir, PhotoLockWait, DecoderFiles::Examined)));
}

std::unique_ptr<ReaderSession> CardreadSession(std::unique_ptr<DeviceLibraries> devices, const PhotoSettings& photo,
                                               ReadCommand::Pause pause) {
    std::unique_ptr<PhotoStage> stage = CardreadPhotoStage(*devices, photo);
    return std::make_unique<ReaderSession>(std::move(devices), std::move(stage), std::move(pause));
}

std::unique_ptr<ReaderSession> CardreadSession(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo,
                                               ReadCommand::Pause pause) {
    return std::make_unique<ReaderSession>(reader, CardreadPhotoStage(decoder, photo), std::move(pause));
}

Attempt ReaderInfoAttempt(const ReaderIdentity& identity, const Reader& reader, std::string_view libraryFile) {
    Attempt found = AttemptOf(identity.found, reader.Simulated());
    if (!identity.moduleId) return found;
    Attempt info;
    info.record = ReaderInfoRecord(reader, libraryFile, *identity.moduleId);
    info.note = ModuleIdNote(*identity.moduleId);
    info.remarks = found.remarks;
    for (std::string& remark : RemarksOf(identity.overruns)) info.remarks.push_back(std::move(remark));
    return info;
}

}  // namespace cardreader::cli
