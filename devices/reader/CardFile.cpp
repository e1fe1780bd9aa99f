// Parsing card files into text and photo blocks. Anything odd a tester may
// want on a card is allowed; only what cannot be meant (typos, bad hex,
// broken UTF-8) is refused, so a mistake never reads as a strange card.

#include "CardFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "Text.h"
#include "carddata/CardLayout.h"
#include "carddata/Utf8.h"

namespace simreader {
namespace {

// One named place in the text block, measured in UCS-2 units so that a value is cut and padded by
// characters rather than by bytes.
struct Slot {
    std::string_view key;
    std::size_t offset;  // in bytes
    std::size_t units;   // UCS-2 characters
};

using cardreader::FieldRow;
using cardreader::KindLayout;
using cardreader::KindLayouts;

// A card file fills a kind's fields by their names in the tool's layouts, so
// a sample card lies where the tool reads it; the permit's reserved nation
// place is among them, so that a tester may fill it to see that nothing reads
// it. `reserved` is the tail after the last field, which real cards leave as
// spaces.
constexpr std::string_view ReservedKey = "reserved";

// A row's byte width halves into units; an odd width leaves its last byte untouched by FillSlot.
Slot SlotOf(const FieldRow& row) { return {row.name, row.offset, row.bytes / 2}; }

// Runs from the end of the kind's last field to CardTextSize, so every byte after the fields has a
// key: a tail starting 6 bytes before CardTextSize gives 3 units.
Slot ReservedSlot(const KindLayout& kind) {
    const std::size_t tail = cardreader::TailOffset(kind);
    return {ReservedKey, tail, (cardreader::CardTextSize - tail) / 2};
}

// Written over whatever the slots put there, so any card can carry any
// marker, the resident card's reserved tail included.
constexpr Slot MarkerSlot{"marker", cardreader::KindMarkerField.offset, cardreader::KindMarkerField.bytes / 2};

// Appended to a field or marker name, as in "x_raw_hex", it gives that slot's bytes in hex instead
// of text.
constexpr std::string_view RawSuffix = "_raw_hex";
// Keys that describe whole blocks and hold for every kind, so neither KnownKey nor the stray check
// in FillText ties them to a layout.
constexpr std::string_view BlockKeys[] = {"kind",
                                          "text_hex",
                                          "text_length",
                                          "photo",
                                          "photo_hex",
                                          "photo_length",
                                          "appended_address",
                                          "appended_address_hex",
                                          "appended_address_length",
                                          "fingerprints",
                                          "fingerprints_length",
                                          "sam_id"};

// The reserved tail counts as a field of every kind, beside the named rows of this layout.
bool HasSlot(const KindLayout& kind, std::string_view key) {
    return key == ReservedKey ||
           std::any_of(kind.rows.begin(), kind.rows.end(), [&](const FieldRow& row) { return row.name == key; });
}

// Maps "x_raw_hex" to "x", so a raw key is known exactly when its plain field is; any other key
// comes back unchanged.
std::string_view FieldKey(std::string_view key) {
    if (key.ends_with(RawSuffix)) key.remove_suffix(RawSuffix.size());
    return key;
}

// True for the marker and for each field, plain or raw, of this one kind; FillText uses it to find
// keys of another kind.
bool IsFieldKey(std::string_view key, const KindLayout& kind) {
    key = FieldKey(key);
    return key == MarkerSlot.key || HasSlot(kind, key);
}

bool IsBlockKey(std::string_view key) {
    return std::find(std::begin(BlockKeys), std::end(BlockKeys), key) != std::end(BlockKeys);
}

// Accepts a field of any kind, so ParseLines refuses only names no layout has; a field of the
// wrong kind passes here and is reported by FillText once `kind` is known, which may sit on a
// later line.
bool KnownKey(std::string_view key) {
    if (IsBlockKey(key)) return true;
    return std::any_of(KindLayouts.begin(), KindLayouts.end(), [&](const KindLayout& k) { return IsFieldKey(key, k); });
}

std::string LinePrefix(int line) { return "line " + std::to_string(line) + ": "; }

// A hex value's bytes, the first `limit` of them kept; throws on what is no
// hex value.
HexBytes HexValue(std::string_view value, std::size_t limit, const std::string& where) {
    // Callers keep `head` (at most `limit` bytes) as the block and report `count` as its length,
    // so an over-long hex value is cut, not refused.
    HexBytes bytes = ParseHex(value, limit);
    // When both are flagged, the bad digit is the one reported.
    if (bytes.badDigit) throw CardError(where + "'" + std::string(1, *bytes.badDigit) + "' is not a hex digit");
    if (bytes.odd) throw CardError(where + "odd number of hex digits");
    return bytes;
}

std::uint32_t ParseLength(std::string_view value, const std::string& where) {
    std::uint64_t n = 0;
    // Parsing into 64 bits lets 4294967296 parse and then fail the range check below; only a value
    // beyond 64 bits fails inside from_chars.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Because `end` must reach the last character, empty text, a sign and trailing text such as
    // "12kB" are all refused.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > UINT32_MAX)
        throw CardError(where + "expected a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(n);
}

// Saturates rather than wraps: a count of 5000000000 reports 4294967295.
std::uint32_t ClampLength(std::uintmax_t n) { return static_cast<std::uint32_t>(std::min<std::uintmax_t>(n, UINT32_MAX)); }

// A value with the line it came from, so every later check can name that line.
struct Entry {
    std::string value;
    int line;
};
using Entries = std::map<std::string, Entry, std::less<>>;

Entries ParseLines(std::string_view text) {
    // A UTF-8 byte-order mark is dropped so the first key is not read with it in front.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Entries entries;
    int line = 0;
    while (!text.empty()) {
        ++line;
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line needs no newline; npos takes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Dropping one '\r' makes CRLF files parse the same as LF files.
        if (raw.ends_with('\r')) raw.remove_suffix(1);

        const std::string_view content = Trim(raw);
        if (content.empty() || content.starts_with('#')) continue;
        // Splits at the first '=', so a value may itself hold '='.
        const auto eq = content.find('=');
        if (eq == std::string_view::npos) throw CardError(LinePrefix(line) + "expected 'key = value'");
        const std::string key(Trim(content.substr(0, eq)));
        std::string_view value = Trim(content.substr(eq + 1));
        // Quotes keep blanks at the ends of a value, which plain values lose.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);

        // Unknown keys are refused before duplicates; a plain key and its _raw_hex form are
        // different keys, so both may appear, and FillSlot then uses the raw one.
        if (!KnownKey(key)) throw CardError(LinePrefix(line) + "unknown key '" + key + "'");
        // emplace keeps the first entry; the error names the line of the second.
        if (!entries.emplace(key, Entry{std::string(value), line}).second)
            throw CardError(LinePrefix(line) + "'" + key + "' is given twice");
    }
    return entries;
}

// "resident, residence_permit or foreign_permanent"
std::string KindNames() {
    std::string names;
    for (std::size_t i = 0; i < KindLayouts.size(); ++i) {
        // ", " goes before each later name and " or " before the last, so two names give "a or b"
        // and one gives just its name.
        if (i > 0) names += i + 1 < KindLayouts.size() ? ", " : " or ";
        names += KindLayouts[i].name;
    }
    return names;
}

// No `kind` line means a resident card; otherwise the value must equal a layout's name exactly,
// and an error names the `kind` line.
const KindLayout& KindOf(const Entries& entries) {
    const auto entry = entries.find("kind");
    if (entry == entries.end()) return cardreader::LayoutOf(cardreader::CardKind::Resident);
    for (const KindLayout& kind : KindLayouts)
        if (kind.name == entry->second.value) return kind;
    throw CardError(LinePrefix(entry->second.line) + "kind must be " + KindNames());
}

// Puts one slot's value, raw bytes or the default into the block.
void FillSlot(const Entries& entries, const Slot& slot, std::u16string_view fallback, std::uint8_t* block) {
    std::uint8_t* const at = block + slot.offset;
    const std::size_t slotBytes = slot.units * 2;
    // Raw hex wins over text for the same slot: the slot is zeroed, then overwritten with up to
    // slotBytes of hex, so short hex leaves trailing zeros and long hex is cut.
    if (const auto raw = entries.find(std::string(slot.key) + std::string(RawSuffix)); raw != entries.end()) {
        const HexBytes bytes = HexValue(raw->second.value, slotBytes, LinePrefix(raw->second.line));
        std::fill_n(at, slotBytes, 0);
        std::copy(bytes.head.begin(), bytes.head.end(), at);
        return;
    }
    // Text starts from a slot of spaces: "Li" in a 15-unit slot gives L, i and then 13 spaces.
    std::u16string units(slot.units, u' ');
    if (const auto field = entries.find(slot.key); field != entries.end()) {
        const auto utf16 = cardreader::utf8::ToUtf16(field->second.value);
        if (!utf16) throw CardError(LinePrefix(field->second.line) + "not valid UTF-8");
        // Characters past the slot's width are dropped, not refused; 20 characters in a 15-unit
        // slot keep the first 15.
        std::copy_n(utf16->begin(), std::min(utf16->size(), units.size()), units.begin());
    } else if (fallback.empty()) {
        return;
    } else {
        // A fallback shorter than the slot, such as u" ", leaves the rest as spaces.
        std::copy_n(fallback.begin(), std::min(fallback.size(), units.size()), units.begin());
    }
    // Each unit goes out little-endian: 'A' (0x0041) becomes 0x41, 0x00.
    for (std::size_t i = 0; i < units.size(); ++i) {
        at[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
        at[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
}

void FillText(const Entries& entries, Card& card) {
    const KindLayout& kind = KindOf(entries);
    // A key of another kind most likely means a forgotten `kind` line; the
    // first such line is the one to point at.
    const Entries::value_type* stray = nullptr;
    // Entries are ordered by key, not by line, so every one is checked and the lowest line is
    // kept.
    for (const auto& entry : entries) {
        if (!IsBlockKey(entry.first) && !IsFieldKey(entry.first, kind) &&
            (stray == nullptr || entry.second.line < stray->second.line))
            stray = &entry;
    }
    if (stray != nullptr)
        throw CardError(LinePrefix(stray->second.line) + "'" + stray->first + "' is not a key of a " +
                        std::string(kind.name) + " card");
    // text_hex replaces the whole block after the stray check has run, and its length is the full
    // hex count clamped, even past the TextCapacity bytes kept.
    if (const auto hex = entries.find("text_hex"); hex != entries.end()) {
        HexBytes bytes = HexValue(hex->second.value, TextCapacity, LinePrefix(hex->second.line));
        card.text = std::move(bytes.head);
        card.textLength = ClampLength(bytes.count);
        return;
    }
    // Bytes covered by no slot stay zero; the rows go first, then the reserved tail, and the
    // marker last, so it overwrites whatever a row or the tail put in its place.
    card.text.assign(TextBlockSize, 0);
    for (const FieldRow& row : kind.rows) FillSlot(entries, SlotOf(row), u" ", card.text.data());
    FillSlot(entries, ReservedSlot(kind), u" ", card.text.data());
    // A kind whose marker is 0 gets an empty fallback, so its marker place keeps what the slots
    // wrote unless a `marker` key is given.
    const std::u16string_view marker = kind.marker != 0 ? std::u16string_view(&kind.marker, 1) : std::u16string_view();
    FillSlot(entries, MarkerSlot, marker, card.text.data());
    // Built from fields, the reported length is TextBlockSize whatever the layout spans; a
    // text_length key can still change it in ParseCard.
    card.textLength = TextBlockSize;
}

// What the card's files hold; a named file that the loader cannot give fails.
PhotoBytes LoadNamed(const PhotoLoader& load, const Entry& entry, const std::string& what) {
    const std::string where = LinePrefix(entry.line);
    // An empty value is refused here, before the loader would resolve it to the card's directory
    // itself.
    if (entry.value.empty()) throw CardError(where + what + " names no file");
    try {
        return load(entry.value);
    } catch (const CardError& e) {
        throw CardError(where + e.what());
    }
}

void FillPhotoBlock(const Entries& entries, const PhotoLoader& loadPhoto, Card& card) {
    // photo_hex takes precedence over photo; with neither, the photo stays empty and its length 0.
    if (const auto hex = entries.find("photo_hex"); hex != entries.end()) {
        HexBytes bytes = HexValue(hex->second.value, PhotoCapacity, LinePrefix(hex->second.line));
        card.photo = std::move(bytes.head);
        card.photoLength = ClampLength(bytes.count);
    } else if (const auto file = entries.find("photo"); file != entries.end()) {
        PhotoBytes bytes = LoadNamed(loadPhoto, file->second, "photo");
        // Only PhotoCapacity bytes are kept, but the reported length is the file's full size: a
        // 3000-byte file keeps 1025 bytes and reports 3000.
        if (bytes.head.size() > PhotoCapacity) bytes.head.resize(PhotoCapacity);
        card.photo = std::move(bytes.head);
        card.photoLength = ClampLength(bytes.size);
    }
}

// Unlike a field, the appended address is refused when it does not fit: a
// test of the address a holder moved to must not pass on a cut one.
void FillAppendedAddress(const Entries& entries, Card& card) {
    if (const auto hex = entries.find("appended_address_hex"); hex != entries.end()) {
        // Hex is cut to 70 bytes like a field and reports its full count; only the text form is
        // refused when too long.
        HexBytes bytes = HexValue(hex->second.value, AppendedAddressSize, LinePrefix(hex->second.line));
        card.appendedAddress = std::move(bytes.head);
        card.appendedAddressLength = ClampLength(bytes.count);
        return;
    }
    std::u16string units;
    if (const auto text = entries.find("appended_address"); text != entries.end()) {
        const std::string where = LinePrefix(text->second.line);
        auto utf16 = cardreader::utf8::ToUtf16(text->second.value);
        if (!utf16) throw CardError(where + "not valid UTF-8");
        // Counted in UTF-16 units, so a character outside the BMP takes two of the 35.
        if (utf16->size() > AppendedAddressUnits)
            throw CardError(where + "the appended address has " + std::to_string(utf16->size()) +
                            " UCS-2 characters; at most 35 fit");
        units = std::move(*utf16);
    }
    // A missing key or a short text pads to 35 spaces, so without hex this block is always 70
    // bytes and reports 70.
    units.resize(AppendedAddressUnits, u' ');
    card.appendedAddress.resize(AppendedAddressSize);
    for (std::size_t i = 0; i < units.size(); ++i) {
        card.appendedAddress[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
        card.appendedAddress[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
    card.appendedAddressLength = AppendedAddressSize;
}

void FillFingerprints(const Entries& entries, const PhotoLoader& load, Card& card) {
    const auto file = entries.find("fingerprints");
    if (file == entries.end()) return;
    PhotoBytes bytes = LoadNamed(load, file->second, "fingerprints");
    // Anything but no templates, one or two is refused; the reported length can still be changed
    // with fingerprints_length.
    if (bytes.size != 0 && bytes.size != FingerprintTemplateSize && bytes.size != FingerprintCapacity)
        throw CardError(LinePrefix(file->second.line) + "'" + file->second.value + "' holds " +
                        std::to_string(bytes.size) + " bytes; a fingerprint file holds 0, 512 or 1024");
    // A loader gives at least the whole of a file this small; never more.
    bytes.head.resize(std::min<std::size_t>(bytes.head.size(), static_cast<std::size_t>(bytes.size)));
    card.fingerprints = std::move(bytes.head);
    // The reported length is the bytes kept, so it is 0, 512 or 1024.
    card.fingerprintsLength = ClampLength(card.fingerprints.size());
}

void FillSamId(const Entries& entries, Card& card) {
    const auto id = entries.find("sam_id");
    if (id == entries.end()) return;
    const HexBytes bytes = HexValue(id->second.value, SamIdSize, LinePrefix(id->second.line));
    // Shorter and longer values are both refused; without a sam_id key the card keeps
    // DefaultSamId.
    if (bytes.count != SamIdSize)
        throw CardError(LinePrefix(id->second.line) + "sam_id takes 16 bytes in hex, not " +
                        std::to_string(bytes.count));
    // `head` holds at most SamIdSize bytes and the check above makes it exactly 16, so the copy
    // fills samId.
    std::copy(bytes.head.begin(), bytes.head.end(), card.samId.begin());
}

struct FileCloser {
    // unique_ptr calls this only for a non-null handle, so a failed fopen never reaches fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Card ParseCard(std::string_view text, const PhotoLoader& loadPhoto) {
    // Text goes first because the kind and stray-key checks run there, so a wrong-kind key fails
    // before any photo or fingerprint file is opened.
    const Entries entries = ParseLines(text);
    Card card;
    FillText(entries, card);
    FillPhotoBlock(entries, loadPhoto, card);
    FillAppendedAddress(entries, card);
    FillFingerprints(entries, loadPhoto, card);
    FillSamId(entries, card);
    // A *_length key replaces the length its block computed, so a card can claim a length unlike
    // its bytes, such as photo_length = 0 beside a full photo; without the key the computed one
    // stays.
    const auto claimed = [&](const char* key, std::uint32_t& length) {
        if (const auto n = entries.find(key); n != entries.end())
            length = ParseLength(n->second.value, LinePrefix(n->second.line));
    };
    claimed("text_length", card.textLength);
    claimed("photo_length", card.photoLength);
    claimed("appended_address_length", card.appendedAddressLength);
    claimed("fingerprints_length", card.fingerprintsLength);
    return card;
}

PhotoBytes ReadFileHead(const std::filesystem::path& file, std::size_t limit) {
    const std::string name = std::string("'").append(file.string()).append("': ");
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    // A missing file is tested before the error code so it gets its own short message.
    if (status.type() == std::filesystem::file_type::not_found) throw CardError(name + "no such file");
    if (ec) throw CardError(name + ec.message());
    // Directories, devices and pipes are refused before anything is opened.
    if (!std::filesystem::is_regular_file(status)) throw CardError(name + "not a regular file");

    const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in) throw CardError(name + std::strerror(errno));
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw CardError(name + ec.message());

    PhotoBytes bytes;
    bytes.size = size;
    // Only min(size, limit) bytes are read: a 3000-byte file with a limit of 1025 reads 1025 and
    // reports size 3000.
    bytes.head.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)));
    const std::size_t got = std::fread(bytes.head.data(), 1, bytes.head.size(), in.get());
    // A read error throws; a short read without one means the file ended early.
    if (std::ferror(in.get())) throw CardError(name + "cannot be read");
    if (got < bytes.head.size()) {
        // The file shrank under us: it is as long as what we got.
        bytes.head.resize(got);
        bytes.size = got;
    }
    return bytes;
}

Card LoadCardFile(const std::filesystem::path& file) {
    const PhotoBytes bytes = ReadFileHead(file, MaxCardFileSize);
    // The full size comes back even past the 1 MiB read, so an oversized file is refused instead
    // of parsed from its first MiB.
    if (bytes.size > MaxCardFileSize) throw CardError("'" + file.string() + "': larger than 1 MiB, not a card file");

    const std::filesystem::path dir = file.parent_path();
    // Photo and fingerprint names resolve against the card's directory; `dir` outlives every call,
    // since the loader is used only within ParseCard below.
    const PhotoLoader loadPhoto = [&dir](const std::string& value) {
        return ReadFileHead(dir / std::filesystem::path(value), PhotoCapacity);
    };
    try {
        return ParseCard(std::string_view(reinterpret_cast<const char*>(bytes.head.data()), bytes.head.size()),
                         loadPhoto);
    } catch (const CardError& e) {
        // Each content error already starts with its line, so the final text reads "'path': line
        // N: …".
        throw CardError("'" + file.string() + "': " + e.what());
    }
}

}  // namespace simreader
