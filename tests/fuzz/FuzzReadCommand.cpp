// Fuzzes one press of the read button against a reader and a photo decoder
// that answer anything a library could: every result code, any bytes within
// the documented buffer sizes, any length words, any picture file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "reading/RgbImage.h"
#include "reading/CardView.h"
#include "reading/Devices.h"
#include "reading/LogLines.h"
#include "reading/PhotoExport.h"
#include "reading/ReadCommand.h"

using namespace cardreader;
using fuzz::Check;

namespace {

// What the decoder does with the photo file it is handed.
enum class DecoderMode {
    // Each mode fixes both what the scripted GetBmp returns and whether a Picture.bmp is written;
    // CheckPhotoOutcome has one case per mode.
    GoodBmp,       // 1, and a well-formed Picture.bmp made from the input
    Refuses,       // 0, and no file
    RawBmp,        // 1, and the rest of the input as Picture.bmp
    NoFile,        // 1, but no Picture.bmp at all
    OddResult,     // some other number, no file
    FailsButWrote, // 0, yet a Picture.bmp appeared
    // Not a mode: it is the divisor in ReadScript that maps a byte onto the six modes, and both
    // switches treat it as unreachable.
    Count
};

// Every choice is drawn before the command runs, so an input's layout does
// not depend on how far the command gets: numbers come off the end of the
// input, byte blocks off the front.
struct Script {
    // Result codes for the find, select and read calls, each drawn by PickCode so most inputs take
    // the success path.
    int findCode = 0;
    int selectCode = 0;
    int readCode = 0;
    // Bytes copied into the command's buffers; each block is drawn no longer than its buffer, so
    // the copies in ScriptedReader cannot overrun.
    std::vector<std::uint8_t> findBytes, selectBytes, textBytes, photoBytes;
    // The length words the reader reports, drawn apart from the bytes written so they can exceed
    // both the block and the buffer.
    unsigned textLength = 0;
    unsigned photoLength = 0;
    DecoderMode decoder = DecoderMode::GoodBmp;
    // Only used in OddResult mode; ReadScript keeps it off GetBmpSuccess so that mode stays a
    // non-success answer.
    int oddResult = 0;
    int width = 1, height = 1;
    bool topDown = false;
    // Either the pixel source for GoodBmp or the whole file written by RawBmp and FailsButWrote.
    std::vector<std::uint8_t> tail;  // pixels, or the raw BMP file
};

// A zero selector (what an exhausted input gives) is the success code, so a
// short input still reaches the end of a read.
int PickCode(FuzzedDataProvider& in, int success, std::initializer_list<int> notable) {
    // An exhausted provider yields 0, and any selector below 0xC0 (three quarters of the values)
    // gives the success code.
    const auto selector = in.ConsumeIntegral<std::uint8_t>();
    if (selector < 0xC0) return success;
    // The low nibble picks a notable code if it is in range, else an arbitrary int follows: with
    // five notable codes, selector 0xC2 gives the third one and 0xC7 draws a fresh int.
    const std::size_t pick = selector & 0x0F;
    if (pick < notable.size()) return *(notable.begin() + pick);
    return in.ConsumeIntegral<int>();
}

// A byte below 0x80, including an exhausted input's 0, reports exactly the bytes written;
// otherwise any unsigned value, often far past the buffer.
unsigned PickLength(FuzzedDataProvider& in, std::size_t written) {
    return in.ConsumeIntegral<std::uint8_t>() < 0x80 ? static_cast<unsigned>(written) : in.ConsumeIntegral<unsigned>();
}

// The draw order below is the layout of every stored input, so reordering it changes what an
// existing corpus entry means.
Script ReadScript(FuzzedDataProvider& in) {
    Script s;
    s.findCode = PickCode(in, FindCardFound, {FindNoCard, FindTimeout, 1, 3, ReaderSuccess});
    // ConsumeBytes may return fewer bytes than the drawn size when the input runs short.
    s.findBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, FindBufferSize));
    s.selectCode = PickCode(in, ReaderSuccess, {0x81, FindCardFound, 2});
    s.selectBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, SelectBufferSize));
    s.readCode = PickCode(in, ReaderSuccess, {0x41, FindCardFound});
    s.textBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, TextBufferSize));
    s.textLength = PickLength(in, s.textBytes.size());
    s.photoBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, PhotoBufferSize));
    s.photoLength = PickLength(in, s.photoBytes.size());
    s.decoder = static_cast<DecoderMode>(in.ConsumeIntegral<std::uint8_t>() % static_cast<int>(DecoderMode::Count));
    s.oddResult = in.ConsumeIntegral<int>();
    // Without this swap a drawn success code would turn OddResult into a plain success with no
    // file.
    if (s.oddResult == GetBmpSuccess) s.oddResult = -7;
    // Sides of 1 to 64 keep the GoodBmp picture at most 12288 RGB bytes, so the size product
    // cannot overflow.
    s.width = in.ConsumeIntegralInRange<int>(1, 64);
    s.height = in.ConsumeIntegralInRange<int>(1, 64);
    s.topDown = in.ConsumeBool();
    // Takes everything left, so the tail is the only field whose length depends on the input size.
    s.tail = in.ConsumeRemainingBytes<std::uint8_t>();
    return s;
}

// Reads N bytes from p; the caller must hand a buffer of at least N bytes.
template <std::size_t N>
bool AllZero(const unsigned char* p) {
    return std::all_of(p, p + N, [](unsigned char b) { return b == 0; });
}

// Plays the script as a reader and checks the call order through calls: find first, select only
// after a found card, read only after a successful select.
class ScriptedReader : public Reader {
public:
    explicit ScriptedReader(const Script& script) : s_(script) {}

    int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) override {
        Check(calls == 0, "find is not the first call");
        CheckCall(port, openFlag);
        Check(AllZero<FindBufferSize>(findBuf), "find buffer not zeroed");
        // Fits because findBytes was drawn no longer than FindBufferSize.
        std::copy(s_.findBytes.begin(), s_.findBytes.end(), findBuf);
        ++calls;
        return s_.findCode;
    }

    int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) override {
        Check(calls == 1 && s_.findCode == FindCardFound, "select without a card found");
        CheckCall(port, openFlag);
        Check(AllZero<SelectBufferSize>(selectBuf), "select buffer not zeroed");
        std::copy(s_.selectBytes.begin(), s_.selectBytes.end(), selectBuf);
        ++calls;
        return s_.selectCode;
    }

    int ReadBaseMsg(int port, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                    unsigned int* photoLen, int openFlag) override {
        Check(calls == 2 && s_.selectCode == ReaderSuccess, "read without a card selected");
        CheckCall(port, openFlag);
        Check(AllZero<TextBufferSize>(text) && AllZero<PhotoBufferSize>(photo), "read buffers not zeroed");
        // The length words must arrive zeroed, so stale values from elsewhere cannot pass as the
        // card's lengths.
        Check(*textLen == 0 && *photoLen == 0, "length words not zeroed");
        std::copy(s_.textBytes.begin(), s_.textBytes.end(), text);
        std::copy(s_.photoBytes.begin(), s_.photoBytes.end(), photo);
        *textLen = s_.textLength;
        *photoLen = s_.photoLength;
        ++calls;
        return s_.readCode;
    }

    // Counts calls the reader answered; EndedEarly compares it with the number of calls a given
    // failure allows.
    int calls = 0;

private:
    static void CheckCall(int port, int openFlag) {
        Check(port == ReaderPort && openFlag == OpenFlag, "reader port or flag");
    }
    // Held by reference, so the Script must outlive the reader, as it does in
    // LLVMFuzzerTestOneInput.
    const Script& s_;
};

// Writes a 24-bit uncompressed BMP: a 14-byte file header and a 40-byte info header, then padded
// rows.
std::vector<std::uint8_t> Bmp24(int width, int height, bool topDown, const std::vector<std::uint8_t>& rgb) {
    // Rows are padded to a multiple of four bytes: width 5 gives 15 + 3 = 18, masked down to 16.
    const auto stride = static_cast<std::uint32_t>(width * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(height);
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    out.insert(out.end(), {'B', 'M'});
    u32(54 + pixels); u32(0); u32(54);
    u32(40); u32(static_cast<std::uint32_t>(width));
    // A negative height marks the rows as stored top first.
    u32(static_cast<std::uint32_t>(topDown ? -height : height));
    // One plane, 24 bits, no compression, the pixel array size, then zero resolution and palette
    // counts.
    u16(1); u16(24); u32(0); u32(pixels); u32(0); u32(0); u32(0); u32(0);
    for (int r = 0; r < height; ++r) {
        // A bottom-up file stores the last picture row first.
        const int y = topDown ? r : height - 1 - r;
        for (int x = 0; x < width; ++x) {
            const std::size_t p = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
            // BMP stores each pixel blue, green, red, so the RGB bytes go in reverse order.
            out.insert(out.end(), {rgb[p + 2], rgb[p + 1], rgb[p]});
        }
        out.resize(out.size() + (stride - static_cast<std::uint32_t>(width) * 3), 0);
    }
    return out;
}

class ScriptedDecoder : public PhotoDecoder {
public:
    // For GoodBmp the picture is built up front: zeros, overwritten by as much of the tail as
    // fits, so a short tail leaves the rest black.
    ScriptedDecoder(const Script& script, const std::string& dir) : s_(script), dir_(dir) {
        if (s_.decoder == DecoderMode::GoodBmp) {
            image.width = s_.width;
            image.height = s_.height;
            image.rgb.assign(static_cast<std::size_t>(s_.width * s_.height * 3), 0);
            std::copy_n(s_.tail.begin(), std::min(s_.tail.size(), image.rgb.size()), image.rgb.begin());
        }
    }

    int GetBmp(char* wltPath, int kind) override {
        // Incrementing inside the check also counts the call, so a second call fails here.
        Check(++calls == 1, "GetBmp called twice");
        Check(std::string(wltPath) == dir_ + "picture.wlt" && kind == GetBmpKind, "GetBmp arguments", wltPath);
        // The file holds exactly the reported bytes, never more than the buffer.
        std::vector<std::uint8_t> expected(std::min<std::size_t>(s_.photoLength, PhotoBufferSize), 0);
        std::copy_n(s_.photoBytes.begin(), std::min(s_.photoBytes.size(), expected.size()), expected.begin());
        Check(fuzz::FileExists(wltPath) && fuzz::ReadFile(wltPath) == expected, "picture.wlt content");

        const std::string bmp = dir_ + "Picture.bmp";
        switch (s_.decoder) {
        case DecoderMode::GoodBmp:
            fuzz::WriteFile(bmp, Bmp24(image.width, image.height, s_.topDown, image.rgb));
            return GetBmpSuccess;
        case DecoderMode::RawBmp:
            fuzz::WriteFile(bmp, s_.tail);
            return GetBmpSuccess;
        case DecoderMode::NoFile:
            return GetBmpSuccess;
        case DecoderMode::OddResult:
            return s_.oddResult;
        case DecoderMode::FailsButWrote:
            fuzz::WriteFile(bmp, s_.tail);
            // Writes a file yet reports failure, to see whether the command trusts a file over the
            // result code.
            return 0;
        case DecoderMode::Refuses:
        case DecoderMode::Count:
            break;
        }
        // Refuses returns 0 and writes nothing.
        return 0;
    }

    int calls = 0;
    // Kept so CheckPhotoOutcome can compare the shown picture with exactly what was written.
    RgbImage image;  // what GoodBmp writes

private:
    const Script& s_;
    const std::string& dir_;
};

class RecordingView : public CardView {
public:
    void AppendLog(std::string_view line) override { log.emplace_back(line); }
    void ShowText(Display field, std::string_view text) override {
        // An edit box, like the window's, holds its text up to the first NUL.
        edits[static_cast<std::size_t>(field)] = std::string(text.substr(0, text.find('\0')));
        // Every call is recorded, so a box set twice or out of order shows up in the order check.
        order.push_back(field);
    }
    void ShowPicture(const RgbImage& picture) override {
        Check(picture.width > 0 && picture.height > 0 &&
                  picture.rgb.size() == std::size_t(picture.width) * std::size_t(picture.height) * 3,
              "shown picture has a broken size");
        pictures.push_back(picture);
    }
    void ClearPicture() override { ++clears; }

    std::vector<std::string> log;
    // One slot per Display; a slot stays empty until ShowText sets it.
    std::array<std::optional<std::string>, 8> edits;
    std::vector<Display> order;
    std::vector<RgbImage> pictures;
    int clears = 0;
};

// Mirrors the truncation of RecordingView::ShowText, so expected texts compare as an edit box
// would hold them.
std::string Shown(const std::string& text) { return text.substr(0, text.find('\0')); }

// The messages the loading or encoding of a BMP may end the photo stage with.
bool IsPhotoError(const std::string& message, const std::string& bmpPath) {
    return message == "Bitmap image is not valid" || message == "Stream read error" ||
           message.starts_with("JPEG error #") || message == "Cannot open file " + bmpPath;
}

// What the photo stage must have left, given what the decoder did.
void CheckPhotoOutcome(const Script& s, const ScriptedDecoder& decoder, const RecordingView& view,
                       const std::optional<std::string>& error, const fuzz::ScratchDir& dir,
                       const std::string& base) {
    // The photo stage is reached only after a full read, so the decoder must have run exactly
    // once.
    Check(decoder.calls == 1, "GetBmp not called after a full read");
    const std::set<std::string> names = dir.Names();
    // A kept picture is renamed from Picture.bmp to the base name, and its JPEG takes the same
    // base.
    const std::string bmpName = base + ".bmp", jpgName = base + ".jpg";
    const std::string bmpPath = dir.path() + bmpName, jpgPath = dir.path() + jpgName;
    switch (s.decoder) {
    case DecoderMode::Refuses:
    case DecoderMode::OddResult:
        // A non-success result must be ignored quietly: no error, no picture, only the .wlt file
        // left.
        Check(!error && view.pictures.empty() && names == std::set<std::string>{"picture.wlt"},
              "a refused photo left traces");
        return;
    case DecoderMode::FailsButWrote:
        // What a failed decoder wrote is no photo of this card: neither used nor left behind.
        Check(!error && view.pictures.empty() && names == std::set<std::string>{"picture.wlt"},
              "a refused photo was used or left behind");
        return;
    case DecoderMode::NoFile:
        // A success with no file must fail on opening the expected path, named in full.
        Check(error == "Cannot open file " + bmpPath && view.pictures.empty(), "missing Picture.bmp",
              error.value_or("no error"));
        Check(names == std::set<std::string>{"picture.wlt"}, "files after a missing Picture.bmp");
        return;
    case DecoderMode::GoodBmp:
        Check(!error, "a good picture failed:", error.value_or(""));
        Check(view.pictures.size() == 1 && view.pictures[0].width == decoder.image.width &&
                  view.pictures[0].height == decoder.image.height && view.pictures[0].rgb == decoder.image.rgb,
              "shown picture differs from the decoded one");
        Check(names == std::set<std::string>{"picture.wlt", bmpName, jpgName}, "files after a good picture");
        {
            const auto jpeg = fuzz::ReadFile(jpgPath);
            // A JPEG file begins with the SOI marker bytes 0xFF 0xD8.
            Check(jpeg.size() > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "JPEG file", jpgPath);
        }
        return;
    case DecoderMode::RawBmp:
        // Picture.bmp may remain only when the base name itself is Picture.
        Check(names.count("Picture.bmp") == 0 || bmpName == "Picture.bmp", "Picture.bmp was not renamed");
        Check(names.count(bmpName) == 1, "the renamed picture is missing", bmpName);
        if (!error) {
            Check(view.pictures.size() == 1 && names.count(jpgName) == 1, "a loaded picture was not shown and stored");
        } else if (error->starts_with("JPEG error #")) {
            Check(view.pictures.size() == 1 && fuzz::FileExists(jpgPath) && fuzz::ReadFile(jpgPath).empty(),
                  "a JPEG error must leave an empty JPEG file");
        } else {
            Check(IsPhotoError(*error, bmpPath), "unexpected photo error", *error);
            // A BMP that failed to load is neither shown nor turned into a JPEG.
            Check(view.pictures.empty() && names.count(jpgName) == 0, "a bad BMP was shown or stored");
        }
        return;
    case DecoderMode::Count:
        break;
    }
}

// A reader outcome other than success: one line, and no further call. True
// when the script ends the read there.
bool EndedEarly(const Script& s, const ScriptedReader& reader, const ScriptedDecoder& decoder,
                const RecordingView& view, const std::optional<std::string>& error) {
    // The log line the failure must write and the number of reader calls it allows.
    struct EarlyEnd {
        std::string_view line;
        int calls;
    };
    std::optional<EarlyEnd> early;
    // The checks run in call order: any find code other than found, no card or timeout means an
    // unusable reader, so a find code of 1 ends after one call.
    if (s.findCode == FindNoCard) early = EarlyEnd{loglines::NoCard, 1};
    else if (s.findCode == FindTimeout) early = EarlyEnd{loglines::Timeout, 1};
    else if (s.findCode != FindCardFound) early = EarlyEnd{loglines::ReaderUnusable, 1};
    else if (s.selectCode != ReaderSuccess) early = EarlyEnd{loglines::ReadFailed, 2};
    else if (s.readCode != ReaderSuccess) early = EarlyEnd{loglines::ReadFailed, 3};
    if (!early) return false;
    // Two lines, the separator and the failure, with no box set and no decoder call.
    Check(reader.calls == early->calls && !error && view.log.size() == 2 && view.log[1] == early->line &&
              view.order.empty() && decoder.calls == 0,
          "early end of the read", early->line);
    return true;
}

// A nation code that is no integer ends the read at its box, with the boxes
// before it set. True when the kind's nation row holds one.
bool EndedAtNation(CardKind kind, CardText text, const ScriptedDecoder& decoder, const RecordingView& view,
                   const std::optional<std::string>& error) {
    // Only a nation row can raise; StrToInt decides whether its field is an integer.
    for (const FieldRow& row : LayoutOf(kind).rows) {
        if (row.rule != Rule::Nation) continue;
        const std::string nation = FieldText(text, row.field());
        try {
            StrToInt(nation);
        } catch (const Error&) {
            Check(error == "'" + nation + "' is not a valid integer value", "nation error", error.value_or("no error"));
            std::vector<Display> before;
            // The boxes set before the error are those with a lower Display index: a nation row
            // shown at index 3 expects boxes 0, 1 and 2.
            for (std::size_t i = 0; i < static_cast<std::size_t>(row.shows); ++i) before.push_back(Display(i));
            Check(view.order == before && decoder.calls == 0, "fields after a nation error");
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The directory lives across inputs, so it is cleared first, or an earlier input's files would
    // fail the file-set checks.
    static const fuzz::ScratchDir dir;
    dir.Clear();

    FuzzedDataProvider in(data, size);
    // The whole script is drawn before the command runs, so the command's progress cannot change
    // how the input is read.
    const Script s = ReadScript(in);

    ScriptedReader reader(s);
    ScriptedDecoder decoder(s, dir.path());
    PhotoExport photo(decoder, dir.path());
    std::vector<std::chrono::milliseconds> pauses;
    // Pauses are recorded instead of slept, keeping runs fast while still checking them.
    ReadCommand command(reader, photo, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    RecordingView view;

    const ReadResult result = command.Run(view);
    const std::optional<std::string> error = result.ErrorMessage();

    Check(!view.log.empty() && view.log[0] == loglines::Separator, "first log line is not the separator");
    // Only a no-card answer pauses, once, for NoCardPause.
    Check(s.findCode == FindNoCard ? pauses == std::vector{NoCardPause} : pauses.empty(), "pause");
    if (EndedEarly(s, reader, decoder, view, error)) return 0;

    // The command's text buffer as the reader left it.
    std::array<std::uint8_t, TextBufferSize> textBuffer{};
    // The buffer starts zeroed, as the command's does, so bytes past the written block are zeros.
    std::copy(s.textBytes.begin(), s.textBytes.end(), textBuffer.begin());
    // The length is capped at the buffer and rounded down to whole UCS-2 units: 7 gives 6, and any
    // length past the buffer gives TextBufferSize rounded down to even.
    const std::size_t rawBytes = std::min<std::size_t>(s.textLength, TextBufferSize) & ~std::size_t{1};
    // The card text is the first CardTextSize bytes, whatever length the reader reported.
    const CardText text(textBuffer.data(), CardTextSize);
    // A marker the fuzzer finds makes the block another kind; one whose
    // layout is not known ends the read with its one line.
    const CardKind kind = DetectCardKind(text);
    // An unknown marker must stop before the raw text line and before any decoding.
    if (!IsDecoded(kind)) {
        Check(result.outcome == ReadOutcome::KindNotRead && !error && view.log.size() == 2 &&
                  view.log[1] == loglines::KindNotRead && decoder.calls == 0,
              "a kind not decoded");
        return 0;
    }
    // The second log line is the raw block, converted to UTF-8, up to the reported length.
    Check(view.log.size() == 2 && view.log[1] == Ucs2ToNarrow({textBuffer.data(), rawBytes}), "raw text line");
    if (EndedAtNation(kind, text, decoder, view, error)) return 0;

    std::vector<Display> allBoxes;
    for (std::size_t i = 0; i < DisplayCount; ++i) allBoxes.push_back(Display(i));
    // After a full read every box is set exactly once, in Display order.
    Check(view.order == allBoxes, "edit boxes not set once each, in order");
    for (std::size_t i = 0; i < allBoxes.size(); ++i) {
        // Each box must hold its kind's decoding of the fixed block, cut at the first NUL as an
        // edit box would.
        const std::string expected = DisplayText(kind, allBoxes[i], text);
        Check(view.edits[i] == Shown(expected), "edit box text not decoded from its fixed place");
        // The result must report the texts as shown, not as decoded before the cut.
        Check(result.texts[i] == *view.edits[i], "the result's text is not the one shown");
    }

    // The photo's base name is built from the texts of boxes 5 and 0.
    const std::string base = PhotoBaseName(*view.edits[5], *view.edits[0]);
    // The name must stay inside the directory and hold no control character, whatever the card's
    // bytes say.
    Check(base.find('/') == std::string::npos &&
              std::none_of(base.begin(), base.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "photo name can leave the directory or holds a control character", base);
    CheckPhotoOutcome(s, decoder, view, error, dir, base);
    return 0;
}
