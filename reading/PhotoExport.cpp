// Photo block → "picture.wlt" → decoder → "<number><name>.bmp" → photo box and
// "<number><name>.jpg", all in one directory, under that directory's lock.
#include "reading/PhotoExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "carddata/Error.h"
#include "carddata/Utf8.h"
#include "reading/AtomicFile.h"
#include "reading/BmpReader.h"
#include "reading/DirectoryLock.h"
#include "reading/FileDescriptor.h"
#include "reading/JpegWriter.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Unicode general category Cf (Unicode 15): invisible, yet they reorder or
// hide what a file manager shows ("…gpj.exe" from U+202E).
constexpr std::array<CodeRange, 21> FormatCharacters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool ForbiddenInFileName(char32_t c) {
    switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case 0x2028: case 0x2029:  // line and paragraph separators break a listing's line
        return true;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return std::any_of(FormatCharacters.begin(), FormatCharacters.end(),
                       [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

// A photo file that is not this card's photo must never reach the decoder:
// it would decode the previous holder's picture under this holder's name.
void WriteWlt(const std::string& path, std::span<const std::uint8_t> photo) {
    if (ReplaceFile(path, photo) != ReplaceResult::Replaced) throw Error(messages::CannotCreateFile(path));
}

// Unlinks a file when the scope ends, whether it is still there or not.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(const std::string& path) : path_(path) {}
    ~RemovedAtEnd() { ::unlink(path_.c_str()); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    const std::string& path_;
};

// The room a base name has in dir beside ".bmp" and ".jpg".
std::size_t BaseNameRoom(const std::string& dir) {
    const long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return max > 4 ? static_cast<std::size_t>(max) - 4 : PhotoBaseNameMax;
}

// The decoder's picture made 0600 before it takes the holder's name (the
// decoder creates it as it likes), and its bytes when it is a regular file of
// a size a photo can have: none for anything else, which then is renamed
// unread. A vendor's decoder may write any picture, so the bound is loose.
std::optional<std::vector<std::uint8_t>> PrivateDecodedPicture(const std::string& path) {
    constexpr std::size_t LargestCompared = 4 << 20;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if ((info.st_mode & 07777) != PrivateFileMode) ::fchmod(fd.get(), PrivateFileMode);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > LargestCompared) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t count = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    // Grown since the stat: not a file to compare.
    if (got != bytes.size() - 1) return std::nullopt;
    bytes.pop_back();
    return bytes;
}

}  // namespace

std::string PhotoBaseName(std::string_view idNumber, std::string_view name, std::size_t maxBytes) {
    const std::string base = std::string(idNumber).append(name);
    std::string_view rest = base;
    std::string safe;
    safe.reserve(base.size());
    // The end of the last whole character that fits: the name is cut there,
    // so its end is lost, never the number before it, which always fits.
    std::size_t fits = 0;
    while (!rest.empty()) {
        // A stray byte is kept as it is.
        const auto character = utf8::Next(rest);
        const std::size_t length = character ? character->length : 1;
        if (character && ForbiddenInFileName(character->code))
            safe += '_';
        else
            safe.append(rest.substr(0, length));
        if (safe.size() <= maxBytes) fits = safe.size();
        rest.remove_prefix(length);
    }
    safe.resize(fits);
    // ".bmp" alone, or ".cardreader-tmp-…", would be hidden from a listing
    // and could pass for a leftover that the start-up removes.
    if (safe.empty()) return "_";
    if (safe.front() == '.') safe.front() = '_';
    return safe;
}

PhotoExport::PhotoExport(PhotoDecoder& decoder, std::string photoDir, std::chrono::milliseconds lockWait,
                         DecoderFiles decoderFiles)
    : decoder_(decoder), photoDir_(std::move(photoDir)), lockWait_(lockWait), decoderFiles_(decoderFiles) {}

PhotoOutcome PhotoExport::Run(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                              CardView& view) {
    try {
        return Export(photo, idNumber, name, view);
    } catch (const Error& error) {
        PhotoOutcome failed;
        failed.kind = PhotoOutcome::Kind::Failed;
        failed.message = error.message();
        return failed;
    }
}

PhotoOutcome PhotoExport::Export(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                                 CardView& view) {
    PhotoOutcome outcome;
    outcome.kind = PhotoOutcome::Kind::NoPicture;
    std::string wltPath = photoDir_ + std::string(WltFileName);
    // Another copy of the program in this directory would otherwise swap
    // "picture.wlt" or "Picture.bmp" under us and pair its holder's face
    // with our holder's name.
    const DirectoryLock lock(photoDir_, lockWait_);
    if (!lock.locked()) throw Error(messages::CannotCreateFile(wltPath));

    WriteWlt(wltPath, photo);
    const std::string decodedPath = photoDir_ + std::string(DecodedBmpName);
    // Whatever way the stage ends, the decoder's picture does not stay
    // behind under a name nobody asked for; a handler that ends the process
    // meanwhile removes it too. Destroyed before the lock is let go.
    const UnfinishedFile decodedUnfinished(decodedPath);
    const RemovedAtEnd decodedLeftover(decodedPath);
    const bool examined = decoderFiles_ == DecoderFiles::Examined;
    // Whatever "Picture.bmp" lies there after a success is then this call's.
    if (examined && ::unlink(decodedPath.c_str()) != 0 && errno != ENOENT)
        throw Error(messages::CannotCreateFile(decodedPath, std::strerror(errno)));
    if (decoder_.GetBmp(wltPath.data(), GetBmpKind) != GetBmpSuccess) {
        if (!examined) return outcome;
        // The decoder does not say why; a directory that cannot take its
        // picture says it for the decoder, and any other failure stays "no
        // picture".
        const int error = RoomFor(photoDir_, DecodedBmpSize);
        if (error != 0) throw Error(messages::CannotCreateFile(decodedPath, std::strerror(error)));
        return outcome;
    }

    const std::string base = photoDir_ + PhotoBaseName(idNumber, name, BaseNameRoom(photoDir_));
    const std::string bmpPath = base + ".bmp";
    const std::string jpgPath = base + ".jpg";
    // Replacing an older file of this name is deliberate: a renewed card with
    // the same number and name must show its new photo, not the old one. The
    // same photo again keeps the file it has, untouched.
    const std::optional<std::vector<std::uint8_t>> decoded = PrivateDecodedPicture(decodedPath);
    if (!decoded || !HoldsExactly(bmpPath, *decoded)) {
        if (std::rename(decodedPath.c_str(), bmpPath.c_str()) != 0 && examined)
            throw Error(messages::CannotRenameFile(decodedPath, bmpPath, std::strerror(errno)));
    }

    const RgbImage picture = LoadBmp(bmpPath);
    view.ShowPicture(picture);
    outcome.files.jpeg = WriteJpeg(picture, jpgPath);
    outcome.kind = PhotoOutcome::Kind::Saved;
    outcome.files.bmp = bmpPath;
    outcome.files.jpg = jpgPath;
    return outcome;
}

void UndoInterruptedPhotoStage() noexcept { RemoveUnfinishedFiles(); }

void RemoveStaleTemporaryFiles(const std::string& dir) {
    // A short wait: a copy that is mid-read holds the lock and its own
    // temporary file; whatever a killed one left is removed next start.
    const DirectoryLock lock(dir, std::chrono::milliseconds{500});
    if (!lock.locked()) return;
    // The stand-in decoder's own: "." + "Picture.bmp" + ".<pid>.<n>".
    // Appended, not "." + std::string(...): GCC 12 at -O3 warns falsely
    // (-Wrestrict) on the insert that operator+ makes of the latter.
    std::string decoderPrefix = ".";
    decoderPrefix.append(DecodedBmpName).append(".");
    RemoveTemporaryFiles(dir, [&decoderPrefix](std::string_view name) {
        return IsTemporaryName(name) || IsNumberedName(name, decoderPrefix, '.');
    });
}

}  // namespace cardreader
