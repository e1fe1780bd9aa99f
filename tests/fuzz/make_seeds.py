#!/usr/bin/env python3
# Writes the fuzz targets' seed corpora from the sample cards and hand-made
# pictures, so the seeds can be regenerated when a format changes:
#   python3 tests/fuzz/make_seeds.py
# With --check it writes nothing and fails when a committed seed is missing or
# differs, as after a new kind or sample card (the fuzz tree's ctest runs it).
# Seeds that record a fault a fuzzer once found are kept by hand beside these
# (named regress-*), and this script never touches them.
import pathlib
import re
import struct
import sys

here = pathlib.Path(__file__).resolve().parent
root = here.parent.parent
cards = root / "devices" / "cards"
corpus = here / "corpus"



def read_layout(header):
    """The kinds and their fields as carddata/CardLayout.h has them, so that
    seeds are laid out where the tool reads; a header this cannot read is an
    error, never an old layout."""
    text = header.read_text(encoding="utf-8")
    tables = {}
    for table, body in re.findall(r"inline constexpr FieldRow (\w+)\[\] = \{(.*?)\n\};", text, re.S):
        rows = re.findall(r'\{"(\w+)", (\d+), (\d+), Display::\w+, Rule::(\w+), "\w*"\}', body)
        tables[table] = [(name, int(offset), int(size), rule) for name, offset, size, rule in rows]
    marker = re.search(r"KindMarkerField\{(\d+), (\d+)\}", text)
    kinds = []
    for name, letter, table in re.findall(r'\{CardKind::\w+, "(\w+)", (?:0|u\'(.)\'), (\w+|\{\}), (?:true|false)\}', text):
        kinds.append({"name": name, "marker": letter, "rows": tables.get(table, [])})
    if not kinds or not marker or not all(tables.values()):
        raise SystemExit(f"make_seeds: cannot read the layout from {header}")
    return kinds, (int(marker.group(1)), int(marker.group(2)) // 2)


KINDS, MARKER = read_layout(root / "carddata" / "CardLayout.h")
BY_NAME = {kind["name"]: kind for kind in KINDS}
UNMARKED = next(kind["name"] for kind in KINDS if not kind["marker"])


def fields_of(kind):
    """name: (offset, characters) for a card file's keys of the kind, in the
    order a card file fills them: the rows, the tail after them, the marker."""
    rows = kind["rows"]
    tail = max((offset + size for _, offset, size, _ in rows), default=0)
    fields = {name: (offset, size // 2) for name, offset, size, _ in rows}
    fields["reserved"] = (tail, (256 - tail) // 2)
    fields["marker"] = MARKER
    return fields


def ucs2(text):
    return text.encode("utf-16-le")


def card_values(path):
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, value = (part.strip() for part in line.split("=", 1))
            values[key] = value
    return values


def block(values, raw=None, kind=UNMARKED):
    """Every field padded with spaces, as real cards are; raw puts bytes at a field instead."""
    fields = fields_of(BY_NAME[kind])
    values = {"marker": BY_NAME[kind]["marker"] or " ", **values}
    out = bytearray(256)
    for key, (offset, chars) in fields.items():
        field = ucs2(values.get(key, "").ljust(chars))[: chars * 2]
        out[offset : offset + chars * 2] = field
    for key, data in (raw or {}).items():
        offset, chars = fields[key]
        out[offset : offset + chars * 2] = data.ljust(chars * 2, b"\0")[: chars * 2]
    return bytes(out)


CHECK = sys.argv[1:] == ["--check"]
stale = []


def write(target, name, data):
    directory = corpus / target
    if CHECK:
        path = directory / name
        if not path.is_file() or path.read_bytes() != data:
            stale.append(f"{target}/{name}")
        return
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


# --- card text -------------------------------------------------------------
# Every sample card, as the reader hands its block over, and near misses of
# each kind's rules and marker.
samples = {path.stem: card_values(path) for path in sorted(cards.glob("*.card"))}
han = samples["han"]
korean = samples["korean"]
longterm = samples["longterm"]
text_seeds = {
    "nation-dollar-hex": block(han, {"nation": ucs2("$A")}),
    "nation-0x": block(han, {"nation": ucs2("0x")}),
    "nation-space-digit": block(han, {"nation": ucs2(" 1")}),
    "nation-digit-nul": block(han, {"nation": ucs2("1") + b"\0\0"}),
    "nation-minus": block(han, {"nation": ucs2("-1")}),
    "nation-letters": block(han, {"nation": ucs2("ab")}),
    "all-zero": bytes(256),
    # A pair beyond the first plane, then a high surrogate left alone at the
    # field's end and a low one on its own.
    "surrogates": block(han, {"name": ucs2("\U00020000") + b"\x00\xd8" + b"A\x00" + b"\x00\xdc"}),
    "short": block(han)[:100],
    "odd-length": block(korean)[:255],
    "tail-beyond-block": block(han) + ucs2("trailing"),
}
for stem, values in samples.items():
    kind = values.get("kind", UNMARKED)
    text_seeds[stem] = block(values, kind=kind)
    for name, _, _, rule in BY_NAME[kind]["rows"]:
        # A reserved place holding zeros, and a second name left out.
        if rule == "Reserved":
            text_seeds[f"{stem}-{name}-zeros"] = block(values, {name: b""}, kind=kind)
        elif rule == "AlsoNamed":
            text_seeds[f"{stem}-no-{name.replace('_', '-')}"] = block({**values, name: ""}, kind=kind)
for kind in KINDS:
    # Near misses of a marker, which must read as the unmarked kind.
    if letter := kind["marker"]:
        low = letter.lower()
        text_seeds[f"marker-{low}-high-byte"] = block({**han, "marker": chr(ord(letter) + 0x100)})
        text_seeds[f"marker-lower-{low}"] = block({**han, "marker": low})
for name, data in text_seeds.items():
    write("fuzz_card_text", name, data)


# --- BMP files ------------------------------------------------------------
def pixel_rows(width, height, bpp, seed):
    stride = (width * bpp + 31) // 32 * 4
    return bytes((seed + i * 37) & 0xFF for i in range(stride * height))


def bmp(width, height, bpp, header=40, compression=0, palette=b"", masks=b"", colors_used=0,
        pixels=None, off_bits=None, core=False):
    pixels = pixels if pixels is not None else pixel_rows(width, abs(height), bpp, width)
    if core:
        info = struct.pack("<IHHHH", 12, width, height, 1, bpp)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bpp, compression, len(pixels), 2835, 2835,
                           colors_used, 0)
        if header > 40:
            info += masks.ljust(header - 40, b"\0")
            masks = b""
    start = 14 + len(info) + len(masks) + len(palette)
    off_bits = start if off_bits is None else off_bits
    head = b"BM" + struct.pack("<IHHI", off_bits + len(pixels), 0, 0, off_bits)
    return head + info + masks + palette + pixels


def grey_palette(entries, size=4):
    return b"".join(bytes([i * 255 // max(entries - 1, 1)] * 3) + b"\0" * (size - 3) for i in range(entries))


masks565 = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
masks888 = struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
bmp_seeds = {
    "rgb24-bottom-up.bmp": bmp(5, 3, 24),
    "rgb24-top-down.bmp": bmp(5, -3, 24),
    "rgb32.bmp": bmp(4, 2, 32),
    "rgb16-555.bmp": bmp(3, 3, 16),
    "rgb16-565-bitfields.bmp": bmp(3, 2, 16, compression=3, masks=masks565[:12]),
    "rgb32-v4-bitfields.bmp": bmp(2, 2, 32, header=108, compression=3, masks=masks888),
    "rgb24-v5.bmp": bmp(3, 2, 24, header=124),
    "rgb16-info52.bmp": bmp(2, 2, 16, header=52, compression=3, masks=masks565),
    "pal8.bmp": bmp(6, 2, 8, palette=grey_palette(256)),
    "pal8-short-table.bmp": bmp(6, 2, 8, palette=grey_palette(4), colors_used=4),
    "pal4.bmp": bmp(7, 3, 4, palette=grey_palette(16)),
    "pal1.bmp": bmp(9, 2, 1, palette=grey_palette(2)),
    "core24.bmp": bmp(3, 2, 24, core=True),
    "core8.bmp": bmp(2, 2, 8, core=True, palette=grey_palette(256, 3)),
    "truncated-pixels.bmp": bmp(5, 3, 24)[:-7],
}
for name, data in bmp_seeds.items():
    write("fuzz_bmp", name, data)


# --- photo files ------------------------------------------------------------
photos = {name: (cards / f"{name}.wlt").read_bytes() for name in ("han", "korean", "longterm")}
for name, data in photos.items():
    write("fuzz_get_bmp", f"{name}.wlt", data)
write("fuzz_get_bmp", "han-padded.wlt", photos["han"].ljust(1024, b"\0"))
write("fuzz_get_bmp", "han-cut.wlt", photos["han"][:600])
write("fuzz_get_bmp", "header-only.wlt", photos["han"][:12])


# --- the read command ---------------------------------------------------------
class Provider:
    """Lays out an input the way FuzzedDataProvider takes it apart: byte blocks
    from the front, numbers from the back, the first number last."""

    def __init__(self):
        self.front = bytearray()
        self.back = []

    def number(self, value, low, high):
        span = high - low
        result = value - low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        self.back.extend(result.to_bytes(count, "big"))

    def u8(self, value):
        self.number(value, 0, 255)

    def i32(self, value):
        self.number(value, -(1 << 31), (1 << 31) - 1)

    def u32(self, value):
        self.number(value, 0, (1 << 32) - 1)

    def block(self, data, high):
        self.number(len(data), 0, high)
        self.front += data

    def data(self, tail=b""):
        return bytes(self.front) + tail + bytes(reversed(self.back))


FIND_NOTABLE = [0x80, 2, 1, 3, 0x90]
SELECT_NOTABLE = [0x81, 0x9F, 2]
READ_NOTABLE = [0x41, 0x9F]
MODES = ["GoodBmp", "Refuses", "RawBmp", "NoFile", "OddResult", "FailsButWrote"]


def code(p, value, success, notable):
    if value == success:
        p.u8(0)
    elif value in notable:
        p.u8(0xC0 | notable.index(value))
    else:
        p.u8(0xCF)
        p.i32(value)


def length(p, value, written):
    if value is None or value == written:
        p.u8(0)
    else:
        p.u8(0x80)
        p.u32(value)


def read_script(find=0x9F, select=0x90, read=0x90, text=b"", text_length=None, photo=b"", photo_length=None,
                mode="GoodBmp", odd=0, width=8, height=6, top_down=False, tail=b""):
    p = Provider()
    code(p, find, 0x9F, FIND_NOTABLE)
    p.block(bytes(4), 256)  # what the simulated reader writes
    code(p, select, 0x90, SELECT_NOTABLE)
    p.block(bytes(8), 256)
    code(p, read, 0x90, READ_NOTABLE)
    p.block(text, 257)
    length(p, text_length, len(text))
    p.block(photo, 1025)
    length(p, photo_length, len(photo))
    p.u8(MODES.index(mode))
    p.i32(odd)
    p.number(width, 1, 64)
    p.number(height, 1, 64)
    p.u8(1 if top_down else 0)
    return p.data(tail)


gradient = bytes((i * 7) & 0xFF for i in range(8 * 6 * 3))
odd_name = dict(han, name="a/b:c*?\"<>|", id="..")
script_seeds = {
    "han-good-photo": read_script(text=block(han), photo=photos["han"], tail=gradient),
    "korean-top-down": read_script(text=block(korean), photo=photos["korean"][:40], top_down=True, tail=gradient),
    "longterm-raw-bmp": read_script(text=block(longterm), photo=b"CRPH", mode="RawBmp", tail=bmp_seeds["pal4.bmp"]),
    "raw-bmp-truncated": read_script(text=block(han), mode="RawBmp", tail=bmp_seeds["truncated-pixels.bmp"]),
    "no-card": read_script(find=0x80),
    "timeout": read_script(find=2),
    "unusable": read_script(find=1),
    "odd-find-code": read_script(find=-5),
    "select-fails": read_script(select=0x81),
    "read-fails": read_script(read=0x41),
    "nation-error": read_script(text=block(han, {"nation": ucs2("ab")})),
    "huge-lengths-refused": read_script(text=block(han) + b"\x31", text_length=0xFFFFFFFF, photo=b"\x01" * 16,
                                        photo_length=0x80000000, mode="Refuses"),
    "zero-lengths": read_script(text=block(han), text_length=0, photo_length=0, mode="OddResult", odd=-3),
    "no-picture-file": read_script(text=block(han), mode="NoFile"),
    "refused-but-wrote": read_script(text=block(han), mode="FailsButWrote", tail=bmp_seeds["rgb24-v5.bmp"]),
    "forbidden-name": read_script(text=block(odd_name), tail=gradient, width=64, height=64),
}
for name, data in script_seeds.items():
    write("fuzz_read_command", name, data)


# --- card files ---------------------------------------------------------------
for path in sorted(cards.glob("*.card")):
    write("fuzz_card_file", path.name, path.read_bytes())
write("fuzz_card_file", "kinds-odd.card", b"""kind = residence_permit
nation_raw_hex = 0000
marker_raw_hex = 4a01
pass_number = H1
reserved = "  x"
""")
write("fuzz_card_file", "kinds-wrong-key.card", b"kind = foreign_permanent\ncard_number = CAN1\naddress = x\n")
write("fuzz_card_file", "raw-fields.card", """\ufeff# Odd blocks a tester may want.
name = "  quoted  "
nation_raw_hex = 6100 6200
reserved_raw_hex = 00ff
valid_until = \U00020000期
photo = a.wlt
photo_length = 2048\r
""".encode("utf-8"))
write("fuzz_card_file", "whole-block.card", b"""text_hex = 3100 3200 33
text_length = 4294967295
photo_hex = 43 52 50 48 01 00
""")
write("fuzz_card_file", "missing-photo.card", b"name = x\nphoto = missing.wlt\n")
write("fuzz_card_file", "errors.card", b"name = x\nname = y\nbogus\n")

if stale:
    sys.exit("make_seeds: stale or missing seeds (run python3 tests/fuzz/make_seeds.py): " + ", ".join(stale))
