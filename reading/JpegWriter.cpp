// The JPEG copy of the photo, built in memory through libjpeg and put in
// place whole.
#include "reading/JpegWriter.h"

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>
#include <jerror.h>

#include "carddata/Error.h"
#include "reading/AtomicFile.h"
#include "reading/Messages.h"

// libjpeg reports a fatal error by calling error_exit, which must not return
// and must not throw through libjpeg's C frames: it jumps back to Compress,
// and the exception is raised only once those frames are gone.
namespace {

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Grows a vector owned by EncodeJpeg, so nothing the destination allocates can
// outlive an error jump.
struct VectorDestination {
    jpeg_destination_mgr pub;
    std::vector<std::uint8_t>* out;
};

// Plain C data only: the jump may cross every frame that touches it.
struct Compressor {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    VectorDestination dest;
};

[[noreturn]] void RaiseJpegError(j_compress_ptr cinfo, int code) {
    cinfo->err->msg_code = code;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort();  // error_exit always jumps; this only tells the compiler so
}

bool GrowDestination(VectorDestination* dest) noexcept {
    const std::size_t used = dest->out->size();
    try {
        dest->out->resize(used == 0 ? 4096 : used * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    dest->pub.next_output_byte = dest->out->data() + used;
    dest->pub.free_in_buffer = dest->out->size() - used;
    return true;
}

extern "C" {

void JpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void JpegIgnoreMessage(j_common_ptr, int) {}

void DestinationInit(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest->out->clear();
    if (!GrowDestination(dest)) RaiseJpegError(cinfo, JERR_OUT_OF_MEMORY);
}

boolean DestinationEmpty(j_compress_ptr cinfo) {
    // Called only once the buffer is full, so its whole size is in use.
    if (!GrowDestination(reinterpret_cast<VectorDestination*>(cinfo->dest))) RaiseJpegError(cinfo, JERR_OUT_OF_MEMORY);
    return TRUE;
}

void DestinationTerm(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

}  // extern "C"

void WriteRows(j_compress_ptr cinfo, const cardreader::RgbImage& image) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg only reads through the row pointer; its type is just not const.
        JSAMPROW row = const_cast<JSAMPLE*>(image.rgb.data() + cinfo->next_scanline * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
}

// Holds no object with a destructor and changes no local after setjmp: after
// the jump, only *c is read, and that lives in the caller.
bool Compress(Compressor* c, const cardreader::RgbImage* image) {
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = JpegErrorExit;
    c->err.pub.emit_message = JpegIgnoreMessage;
    if (setjmp(c->err.jump) != 0) return false;

    jpeg_create_compress(&c->cinfo);
    c->dest.pub.init_destination = DestinationInit;
    c->dest.pub.empty_output_buffer = DestinationEmpty;
    c->dest.pub.term_destination = DestinationTerm;
    c->cinfo.dest = &c->dest.pub;

    // A negative size wraps to a huge one, which libjpeg refuses before any row.
    c->cinfo.image_width = static_cast<JDIMENSION>(image->width);
    c->cinfo.image_height = static_cast<JDIMENSION>(image->height);
    c->cinfo.input_components = 3;
    c->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c->cinfo);
    c->cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&c->cinfo, 90, TRUE);
    jpeg_start_compress(&c->cinfo, TRUE);
    WriteRows(&c->cinfo, *image);
    jpeg_finish_compress(&c->cinfo);
    return true;
}

class CompressorGuard {
public:
    explicit CompressorGuard(Compressor& c) : c_(c) {}
    ~CompressorGuard() { jpeg_destroy_compress(&c_.cinfo); }
    CompressorGuard(const CompressorGuard&) = delete;
    CompressorGuard& operator=(const CompressorGuard&) = delete;

private:
    Compressor& c_;
};

}  // namespace

namespace cardreader {

std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image) {
    if (image.width > 0 && image.height > 0 &&
        image.rgb.size() / 3 / static_cast<std::size_t>(image.width) < static_cast<std::size_t>(image.height)) {
        throw std::invalid_argument("RgbImage holds fewer samples than its size");
    }
    std::vector<std::uint8_t> out;
    // Zeroed, so that destroying it is safe even if creation never happened.
    Compressor c{};
    c.dest.out = &out;
    const CompressorGuard guard(c);
    if (!Compress(&c, &image)) throw Error(messages::JpegError(c.err.pub.msg_code));
    return out;
}

std::vector<std::uint8_t> WriteJpeg(const RgbImage& image, const std::string& path) {
    // Encoded first: nothing new appears under the name unless it worked.
    std::vector<std::uint8_t> data = EncodeJpeg(image);
    switch (ReplaceFile(path, data)) {
    case ReplaceResult::Replaced:
        return data;
    case ReplaceResult::WriteFailed:
        // A short file must not pass for a photo (a full disk, for instance).
        throw Error(std::string(messages::StreamWriteError));
    case ReplaceResult::CannotCreate:
    case ReplaceResult::RenameFailed:
        break;
    }
    throw Error(messages::CannotCreateFile(path));
}

}  // namespace cardreader
