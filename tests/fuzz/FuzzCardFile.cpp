// Fuzzes the simulated reader's card files: whatever a tester types, the
// reader refuses it with a line number or hands out blocks that fit the
// tool's buffers.
#include <cstdint>
#include <string>
#include <string_view>

#include "CardFile.h"
#include "FuzzSupport.h"

using cardreader::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A photo file of a size that follows from its name: some names are
    // missing files, some files are larger than any photo block.
    const simreader::PhotoLoader loader = [](const std::string& value) {
        if (value.starts_with("missing")) throw simreader::CardError("no such file");
        simreader::PhotoBytes bytes;
        bytes.head.assign(std::min<std::size_t>(value.size() * 97, 4000), 0x5A);
        bytes.size = bytes.head.size() + (value.size() % 3 == 0 ? std::uintmax_t{1} << 33 : 0);
        return bytes;
    };
    try {
        const simreader::Card card = simreader::ParseCard(text, loader);
        Check(card.text.size() <= simreader::TextCapacity, "text block beyond the tool's buffer");
        Check(card.photo.size() <= simreader::PhotoCapacity, "photo block beyond the tool's buffer");
        const bool rawBlock = text.find("text_hex") != std::string_view::npos;
        Check(rawBlock || card.text.size() == simreader::TextBlockSize, "a card of fields is not 256 bytes");
        const bool lengthGiven = text.find("text_length") != std::string_view::npos;
        Check(rawBlock || lengthGiven || card.textLength == simreader::TextBlockSize, "text length of a card of fields");
    } catch (const simreader::CardError& e) {
        Check(std::string_view(e.what()).starts_with("line "), "card error without its line", e.what());
    }
    return 0;
}
