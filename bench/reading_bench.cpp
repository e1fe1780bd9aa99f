// How long the window-free part of a read takes: the photo's BMP-to-JPEG step
// against libjpeg on its own, and a whole read through the read command with
// its photo files on a disk and on a RAM file system.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/BenchSupport.h"
#include "reading/BmpReader.h"
#include "reading/JpegWriter.h"
#include "reading/DeviceBinding.h"
#include "reading/PhotoExport.h"
#include "reading/ReadCommand.h"
#include "tests/support/CardBlock.h"

namespace cardreader::bench {
namespace {

namespace fs = std::filesystem;

// The stand-in decoder's own output for a sample photo: the BMP every read
// really converts, not a synthetic one that compresses unlike a face.
struct DecodedPhoto {
    DecodedPhoto() : devices(DeviceLibraries::Bind(dir.dir())) {
        fs::copy_file(SamplePath("han.wlt"), dir.path() / "picture.wlt");
        std::string wlt = dir.dir() + "picture.wlt";
        if (devices->GetBmp(wlt.data(), GetBmpKind) != GetBmpSuccess) throw std::runtime_error("GetBmp failed");
        bmpPath = dir.dir() + "photo.bmp";
        fs::rename(dir.path() / "Picture.bmp", bmpPath);
    }

    static const DecodedPhoto& Get() {
        static const DecodedPhoto photo;
        return photo;
    }

    ProgramDirCopy dir;
    std::unique_ptr<DeviceLibraries> devices;
    std::string bmpPath;
};

// The floor: what any program must do to turn this file into this JPEG —
// read the bytes, put the rows top-down in RGB order, and run libjpeg with
// the same settings into memory. Only the file layout the decoder writes is
// understood; errors end the process, as libjpeg's default handler does.
std::vector<std::uint8_t> DirectEncode(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) std::abort();
    unsigned char header[54];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) std::abort();
    const auto u32 = [&](int at) {
        return static_cast<unsigned>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 | header[at + 3] << 24);
    };
    const unsigned width = u32(18), height = u32(22), offset = u32(10);
    const std::size_t stride = (width * 3 + 3) & ~3u;
    std::vector<unsigned char> pixels(stride * height);
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) std::abort();
    if (std::fread(pixels.data(), 1, pixels.size(), file) != pixels.size()) std::abort();
    std::fclose(file);

    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * 3 * height);
    std::vector<JSAMPROW> rows(height);
    for (unsigned y = 0; y < height; ++y) {
        const unsigned char* src = pixels.data() + (height - 1 - y) * stride;
        unsigned char* dst = rgb.data() + static_cast<std::size_t>(y) * width * 3;
        for (unsigned x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        rows[y] = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    }

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    jpeg_write_scanlines(&cinfo, rows.data(), height);
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> result(out, out + outSize);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return result;
}

void BM_LoadBmpAndEncodeJpeg(benchmark::State& state) {
    const DecodedPhoto& photo = DecodedPhoto::Get();
    for (auto _ : state) {
        std::vector<std::uint8_t> jpeg = EncodeJpeg(LoadBmp(photo.bmpPath));
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_LoadBmpAndEncodeJpeg)->Apply(Repeated);

void BM_DirectLibjpeg(benchmark::State& state) {
    const DecodedPhoto& photo = DecodedPhoto::Get();
    // Only a floor if it does the same work: the datastreams must match.
    if (DirectEncode(photo.bmpPath) != EncodeJpeg(LoadBmp(photo.bmpPath))) {
        state.SkipWithError("the direct encoding differs from ours");
        return;
    }
    for (auto _ : state) {
        std::vector<std::uint8_t> jpeg = DirectEncode(photo.bmpPath);
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_DirectLibjpeg)->Apply(Repeated);

// The two halves of ours, to tell where any overhead lies.
void BM_LoadBmp(benchmark::State& state) {
    const DecodedPhoto& photo = DecodedPhoto::Get();
    for (auto _ : state) {
        RgbImage image = LoadBmp(photo.bmpPath);
        benchmark::DoNotOptimize(image.rgb.data());
    }
}
BENCHMARK(BM_LoadBmp)->Apply(Repeated);

void BM_EncodeJpeg(benchmark::State& state) {
    const RgbImage image = LoadBmp(DecodedPhoto::Get().bmpPath);
    for (auto _ : state) {
        std::vector<std::uint8_t> jpeg = EncodeJpeg(image);
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_EncodeJpeg)->Apply(Repeated);

// A reader that has the sample card at hand and answers at once.
class InstantReader : public Reader {
public:
    InstantReader() : block_(test::CardBlock::Sample()), photo_(test::ReadBytes(SamplePath("han.wlt"))) {}

    int StartFindIDCard(int, unsigned char*, int) override { return FindCardFound; }
    int SelectIDCard(int, unsigned char*, int) override { return ReaderSuccess; }
    int ReadBaseMsg(int, unsigned char* text, unsigned int* textLen, unsigned char* photo, unsigned int* photoLen,
                    int) override {
        std::copy(block_.bytes.begin(), block_.bytes.end(), text);
        *textLen = static_cast<unsigned int>(block_.bytes.size());
        std::copy(photo_.begin(), photo_.end(), photo);
        *photoLen = static_cast<unsigned int>(photo_.size());
        return ReaderSuccess;
    }

private:
    test::CardBlock block_;
    std::vector<unsigned char> photo_;
};

// Keeps what a window would show, and no history, so a long run stays flat.
class LatestView : public CardView {
public:
    void AppendLog(std::string_view line) override {
        lastLine.assign(line.substr(0, line.find('\0')));
        ++lines;
    }
    void ShowText(Display field, std::string_view text) override {
        edits[static_cast<std::size_t>(field)].assign(text.substr(0, text.find('\0')));
    }
    void ShowPicture(const RgbImage& image) override { picture = image; }
    void ClearPicture() override { picture = {}; }

    std::string lastLine;
    std::size_t lines = 0;
    std::array<std::string, 8> edits;
    RgbImage picture;
};

class NoPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        return {};
    }
};

void NoPause(std::chrono::milliseconds) {}

// Where the program's directory lies decides what replacing the photo files
// costs; 0 is the usual temporary directory (a disk), 1 a RAM file system.
std::filesystem::path ReadDirBase(std::int64_t which) {
    return which == 0 ? fs::temp_directory_path() : fs::path("/dev/shm");
}

// A program directory on the file system the benchmark's argument names, its
// device libraries bound; none, and the benchmark skipped, where that is missing.
struct ReadDir {
    explicit ReadDir(const fs::path& base) : dir({}, base), devices(DeviceLibraries::Bind(dir.dir())) {}
    ProgramDirCopy dir;
    std::unique_ptr<DeviceLibraries> devices;
};

std::unique_ptr<ReadDir> ReadDirFor(benchmark::State& state) {
    const fs::path base = ReadDirBase(state.range(0));
    if (!fs::is_directory(base)) {
        state.SkipWithError("no such directory");
        return nullptr;
    }
    return std::make_unique<ReadDir>(base);
}

void BM_ReadCommand(benchmark::State& state) {
    const auto staged = ReadDirFor(state);
    if (!staged) return;
    const ProgramDirCopy& dir = staged->dir;
    const auto& devices = staged->devices;
    InstantReader reader;
    PhotoExport photo(*devices, dir.dir());
    ReadCommand command(reader, photo, &NoPause);
    LatestView view;
    for (auto _ : state) command.Run(view);
    if (view.picture.width != 102 || !fs::exists(dir.path() / "11010119900101001X张三.jpg"))
        state.SkipWithError("the read did not export the photo");
    state.SetLabel(FileSystemOf(dir.path()));
}
BENCHMARK(BM_ReadCommand)->Arg(0)->Arg(1)->Apply(Repeated);

// What GET /card does while a card lies on the reader: cardread's photo stage
// (the decoder's files examined) for the same card again and again. Its
// files' bytes do not change, so none should be written again, and a disk
// should cost little more than a RAM file system.
void BM_RepeatedCardExport(benchmark::State& state) {
    const auto staged = ReadDirFor(state);
    if (!staged) return;
    const ProgramDirCopy& dir = staged->dir;
    const auto& devices = staged->devices;
    InstantReader reader;
    PhotoExport photo(*devices, dir.dir(), PhotoLockWait, DecoderFiles::Examined);
    ReadCommand command(reader, photo, &NoPause);
    LatestView view;
    for (auto _ : state) {
        const ReadResult result = command.Run(view, ReadOptions{.shortText = ShortText::Refused});
        if (result.photo.kind != PhotoOutcome::Kind::Saved) {
            state.SkipWithError("the read did not save the photo");
            break;
        }
    }
    state.SetLabel(FileSystemOf(dir.path()));
}
BENCHMARK(BM_RepeatedCardExport)->Arg(0)->Arg(1)->Apply(Repeated);

// Parts of the read, to tell where its time goes.
void BM_ReadCommandWithoutPhoto(benchmark::State& state) {
    InstantReader reader;
    NoPhoto photo;
    ReadCommand command(reader, photo, &NoPause);
    LatestView view;
    for (auto _ : state) command.Run(view);
}
BENCHMARK(BM_ReadCommandWithoutPhoto)->Apply(Repeated);

void BM_GetBmp(benchmark::State& state) {
    ProgramDirCopy dir;
    const auto devices = DeviceLibraries::Bind(dir.dir());
    fs::copy_file(SamplePath("han.wlt"), dir.path() / "picture.wlt");
    std::string wlt = dir.dir() + "picture.wlt";
    for (auto _ : state) {
        if (devices->GetBmp(wlt.data(), GetBmpKind) != GetBmpSuccess) {
            state.SkipWithError("GetBmp failed");
            break;
        }
    }
}
BENCHMARK(BM_GetBmp)->Apply(Repeated);

// The goal of a read follows where its files lie: replacing a file on a disk
// waits for the disk's write-back to start, on a RAM file system it does not.
double ReadGoalMs(const std::string& fileSystem) { return fileSystem == "tmpfs" ? 1 : 2; }

Figures Summarise(const FigureReporter& reporter) {
    Figures figures;
    const auto micro = [&](const std::string& name, const char* key) {
        if (const auto result = reporter.Find(key))
            figures.Info(name, result->seconds * 1e6, "us", result->Range(1e6));
        else
            figures.Missing(name, "the benchmark failed");
    };
    micro("BMP load + JPEG encode, 102x126 (ours)", "BM_LoadBmpAndEncodeJpeg");
    micro("same through libjpeg directly (floor)", "BM_DirectLibjpeg");
    const auto ours = reporter.Find("BM_LoadBmpAndEncodeJpeg");
    const auto direct = reporter.Find("BM_DirectLibjpeg");
    if (ours && direct)
        figures.AtMost("BMP+JPEG overhead ratio, ours / direct (medians)", ours->seconds / direct->seconds, 1.05, "");
    else
        figures.Missing("BMP+JPEG overhead ratio, ours / direct (medians)", "a benchmark failed");
    micro("  of which: LoadBmp", "BM_LoadBmp");
    micro("  of which: EncodeJpeg", "BM_EncodeJpeg");

    for (const std::int64_t which : {0, 1}) {
        const std::string fileSystem = FileSystemOf(ReadDirBase(which));
        const std::string name = "whole read command, instant devices, dir on " + fileSystem;
        const auto read = reporter.Find("BM_ReadCommand/" + std::to_string(which));
        if (!read) {
            figures.Missing(name, "the benchmark failed");
            continue;
        }
        figures.AtMost(name, read->seconds * 1e3, ReadGoalMs(fileSystem), "ms", read->Range(1e3));
        figures.Info("  its CPU time", read->cpuSeconds * 1e3, "ms");
    }
    const auto diskRead = reporter.Find("BM_ReadCommand/0");
    const auto ramRead = reporter.Find("BM_ReadCommand/1");
    if (diskRead && ramRead)
        figures.AtMost("whole read command, disk / RAM file system (medians)", diskRead->seconds / ramRead->seconds, 1.3,
                       "");
    else
        figures.Missing("whole read command, disk / RAM file system (medians)", "a benchmark failed");
    const auto diskCard = reporter.Find("BM_RepeatedCardExport/0");
    const auto ramCard = reporter.Find("BM_RepeatedCardExport/1");
    const std::string card = "same card read again (GET /card), cardread's photo stage";
    if (diskCard && ramCard) {
        figures.Info(card + ", " + FileSystemOf(ReadDirBase(0)), diskCard->seconds * 1e3, "ms", diskCard->Range(1e3));
        figures.Info(card + ", " + FileSystemOf(ReadDirBase(1)), ramCard->seconds * 1e3, "ms", ramCard->Range(1e3));
        figures.AtMost(card + ", disk / RAM file system (medians)", diskCard->seconds / ramCard->seconds, 1.3, "");
    } else {
        figures.Missing(card, "a benchmark failed");
    }
    micro("  of which: read without photo stage", "BM_ReadCommandWithoutPhoto");
    micro("  of which: GetBmp (stand-in decoder)", "BM_GetBmp");
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    return RunAndFinish(argc, argv, Summarise);
}
