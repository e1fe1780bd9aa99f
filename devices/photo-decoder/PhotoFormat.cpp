// Packing and unpacking our card photos with libjpeg: the header checks, the
// decoder that refuses damaged streams, and the search for the best quality.
#include "PhotoFormat.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace wlt {

namespace {

// longjmp values: libjpeg gave up, or the stream outgrew its budget.
constexpr int JpegFailed = 1;
constexpr int JpegOverflow = 2;

struct ErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to us
    std::jmp_buf jump;
    bool warned;
};

ErrorManager& ErrorsOf(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

// The default handler ends the process, which a library must never do.
[[noreturn]] void JumpOut(j_common_ptr cinfo) { std::longjmp(ErrorsOf(cinfo).jump, JpegFailed); }

// libjpeg papers over damaged data and merely warns; a photo that only decodes
// that way is a broken photo to us. Nothing goes to stderr either way.
void NoteMessage(j_common_ptr cinfo, int level) {
    if (level < 0) ErrorsOf(cinfo).warned = true;
}

void InstallErrors(ErrorManager& errors) {
    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = JumpOut;
    errors.pub.emit_message = NoteMessage;
    errors.warned = false;
}

// A fixed buffer the size of the stream's budget: an encoding that would not
// fit stops as soon as it overflows instead of growing a buffer.
struct BudgetDestination {
    jpeg_destination_mgr pub;  // first, as with the error manager
    std::uint8_t* buffer;
    std::size_t capacity;
};

void StartBudget(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<BudgetDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = dest->capacity;
}

boolean OverflowBudget(j_compress_ptr cinfo) {
    std::longjmp(ErrorsOf(reinterpret_cast<j_common_ptr>(cinfo)).jump, JpegOverflow);
}

void EndBudget(j_compress_ptr) {}

// The functions that call setjmp hold nothing with a destructor and read no
// local after a jump: libjpeg leaves them by longjmp.
bool DecodeStream(const std::uint8_t* stream, std::size_t size, std::uint8_t* rgb) {
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    InstallErrors(errors);
    cinfo.err = &errors.pub;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);

    // Checked before libjpeg allocates anything for the picture, so the
    // stream's own size fields cannot make us allocate either.
    if (cinfo.image_width != PhotoWidth || cinfo.image_height != PhotoHeight || cinfo.num_components != 3 ||
        cinfo.progressive_mode || cinfo.arith_code || errors.warned) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    bool complete = cinfo.output_width == PhotoWidth && cinfo.output_height == PhotoHeight &&
                    cinfo.output_components == 3;
    while (complete && cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb + std::size_t{cinfo.output_scanline} * RowBytes;
        complete = jpeg_read_scanlines(&cinfo, &row, 1) == 1;
    }
    if (complete) {
        jpeg_finish_decompress(&cinfo);
        // Bytes between EOI and the stated end of the stream are not ours.
        complete = !errors.warned && cinfo.src->bytes_in_buffer == 0;
    }
    jpeg_destroy_decompress(&cinfo);
    return complete;
}

enum class Encoded { Fits, TooLarge, Failed };

Encoded EncodeStream(const std::uint8_t* rgb, int quality, std::uint8_t* out, std::size_t capacity,
                     std::size_t* written) {
    jpeg_compress_struct cinfo;
    ErrorManager errors;
    InstallErrors(errors);
    cinfo.err = &errors.pub;
    BudgetDestination dest{{}, out, capacity};
    dest.pub.init_destination = StartBudget;
    dest.pub.empty_output_buffer = OverflowBudget;
    dest.pub.term_destination = EndBudget;
    switch (setjmp(errors.jump)) {
    case 0:
        break;
    case JpegOverflow:
        jpeg_destroy_compress(&cinfo);
        return Encoded::TooLarge;
    default:
        jpeg_destroy_compress(&cinfo);
        return Encoded::Failed;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    cinfo.image_width = PhotoWidth;
    cinfo.image_height = PhotoHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults give YCbCr with 4:2:0 chroma. Our header carries all a JFIF
    // header would, and its 18 bytes are better spent on the picture.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg only reads the rows, but its row type is not const.
        JSAMPROW row = const_cast<std::uint8_t*>(rgb) + std::size_t{cinfo.next_scanline} * RowBytes;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    *written = capacity - dest.pub.free_in_buffer;
    jpeg_destroy_compress(&cinfo);
    return Encoded::Fits;
}

unsigned U16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return unsigned{bytes[at]} | unsigned{bytes[at + 1]} << 8;
}

void PutU16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::optional<Pixels> UnpackPhoto(std::span<const std::uint8_t> file) {
    if (file.size() < HeaderSize || file.size() > BlockSize) return std::nullopt;
    if (!std::equal(Magic.begin(), Magic.end(), file.begin())) return std::nullopt;
    if (file[4] != FormatVersion || file[5] != 0) return std::nullopt;
    if (U16(file, 6) != PhotoWidth || U16(file, 8) != PhotoHeight) return std::nullopt;
    const std::size_t streamSize = U16(file, 10);
    if (streamSize == 0 || streamSize > file.size() - HeaderSize) return std::nullopt;
    const auto padding = file.subspan(HeaderSize + streamSize);
    if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;

    Pixels pixels(PixelBytes);
    if (!DecodeStream(file.data() + HeaderSize, streamSize, pixels.data())) return std::nullopt;
    return pixels;
}

std::optional<Packed> PackPhoto(const Pixels& pixels) {
    if (pixels.size() != PixelBytes) return std::nullopt;
    std::vector<std::uint8_t> stream(MaxStreamSize);
    // Downwards from the top, so the first fit is the best one whether or not
    // size falls steadily with quality.
    for (int quality = 100; quality >= 1; --quality) {
        std::size_t written = 0;
        switch (EncodeStream(pixels.data(), quality, stream.data(), stream.size(), &written)) {
        case Encoded::TooLarge:
            continue;
        case Encoded::Failed:
            return std::nullopt;
        case Encoded::Fits:
            break;
        }
        Packed packed;
        packed.quality = quality;
        packed.file.assign(Magic.begin(), Magic.end());
        packed.file.push_back(FormatVersion);
        packed.file.push_back(0);
        PutU16(packed.file, PhotoWidth);
        PutU16(packed.file, PhotoHeight);
        PutU16(packed.file, static_cast<unsigned>(written));
        packed.file.insert(packed.file.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(written));
        return packed;
    }
    return std::nullopt;
}

}  // namespace wlt
