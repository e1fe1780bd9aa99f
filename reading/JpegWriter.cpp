// The JPEG copy of the photo, built in memory through libjpeg and put in
// place whole.
#include "reading/JpegWriter.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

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

// Plain C data only: the jump may cross every frame that touches it.
struct Compressor {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    // libjpeg's memory destination: the buffer it allocates, grows and hands
    // over at the end; ours to free.
    unsigned char* out;
    unsigned long outSize;
    bool streamOpen;  // between jpeg_mem_dest and the end of the stream
};

extern "C" {

void JpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void JpegIgnoreMessage(j_common_ptr, int) {}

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
    jpeg_mem_dest(&c->cinfo, &c->out, &c->outSize);
    c->streamOpen = true;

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
    c->streamOpen = false;
    return true;
}

class CompressorGuard {
public:
    explicit CompressorGuard(Compressor& c) : c_(c) {}
    ~CompressorGuard() {
        // The memory destination tells where its buffer is only when the
        // stream ends: after an error jump, the pointer still names the first
        // buffer, which growing has freed. Ending the destination by hand
        // hands over the buffer it holds now.
        if (c_.streamOpen) c_.cinfo.dest->term_destination(&c_.cinfo);
        jpeg_destroy_compress(&c_.cinfo);
        std::free(c_.out);
    }
    CompressorGuard(const CompressorGuard&) = delete;
    CompressorGuard& operator=(const CompressorGuard&) = delete;

private:
    Compressor& c_;
};

}  // namespace

namespace cardreader {

std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image) {
    // libjpeg would read the missing rows from beyond the vector.
    if (image.width > 0 && image.height > 0 &&
        image.rgb.size() / 3 / static_cast<std::size_t>(image.width) < static_cast<std::size_t>(image.height)) {
        throw Error(std::string(messages::BitmapNotValid));
    }
    // Zeroed, so that destroying it is safe even if creation never happened.
    Compressor c{};
    const CompressorGuard guard(c);
    if (!Compress(&c, &image)) throw Error(messages::JpegError(c.err.pub.msg_code));
    return std::vector<std::uint8_t>(c.out, c.out + c.outSize);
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
