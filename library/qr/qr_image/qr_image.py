"""Draws a text as a QR Code symbol and returns it as a PNG image.

Byte mode with the UTF-8 bytes of the text, error-correction level M, the
smallest version from 1 to 10 that holds the text, mask pattern 0.
"""
import base64
import os
import struct
import sys
import zlib


def _use_runtime():
    """Adds the nearest "_runtime" folder above this file to the module search path."""
    folder = os.path.dirname(os.path.abspath(__file__))
    while not os.path.isdir(os.path.join(folder, "_runtime")):
        parent = os.path.dirname(folder)
        if parent == folder:
            raise RuntimeError("falta la carpeta _runtime de la biblioteca")
        folder = parent
    sys.path.insert(0, os.path.join(folder, "_runtime"))


_use_runtime()

from script_io import fail, read_input, require_text, write_output

MAX_TEXT_BYTES = 200
PIXELS_PER_MODULE = 8
QUIET_ZONE_MODULES = 4

# Level M, per version: error-correction codewords per block, and the data
# codewords of each block (blocks of the first group, then of the second).
LEVEL_M_BLOCKS = {
    1: (10, [16]),
    2: (16, [28]),
    3: (26, [44]),
    4: (18, [32, 32]),
    5: (24, [43, 43]),
    6: (16, [27, 27, 27, 27]),
    7: (18, [31, 31, 31, 31]),
    8: (22, [38, 38, 39, 39]),
    9: (22, [36, 36, 36, 37, 37]),
    10: (26, [43, 43, 43, 43, 44]),
}

ALIGNMENT_CENTRES = {
    1: [],
    2: [6, 18],
    3: [6, 22],
    4: [6, 26],
    5: [6, 30],
    6: [6, 34],
    7: [6, 22, 38],
    8: [6, 24, 42],
    9: [6, 26, 46],
    10: [6, 28, 50],
}

LEVEL_M_FORMAT_BITS = 0b00
MASK_PATTERN = 0
BYTE_MODE = 0b0100


# ---- Reed-Solomon over GF(256), primitive polynomial x^8+x^4+x^3+x^2+1 ----

def _gf_tables():
    exp = [0] * 512
    log = [0] * 256
    value = 1
    for power in range(255):
        exp[power] = value
        log[value] = power
        value <<= 1
        if value & 0x100:
            value ^= 0x11D
    for power in range(255, 512):
        exp[power] = exp[power - 255]
    return exp, log


GF_EXP, GF_LOG = _gf_tables()


def gf_multiply(a, b):
    if a == 0 or b == 0:
        return 0
    return GF_EXP[GF_LOG[a] + GF_LOG[b]]


def rs_generator(degree):
    """Coefficients, highest power first, of the product of (x - a^i) for i below degree."""
    poly = [1]
    for i in range(degree):
        result = [0] * (len(poly) + 1)
        for j, coefficient in enumerate(poly):
            result[j] ^= coefficient
            result[j + 1] ^= gf_multiply(coefficient, GF_EXP[i])
        poly = result
    return poly


def rs_remainder(data, degree):
    generator = rs_generator(degree)
    remainder = [0] * degree
    for byte in data:
        factor = byte ^ remainder[0]
        remainder = remainder[1:] + [0]
        for i in range(degree):
            remainder[i] ^= gf_multiply(generator[i + 1], factor)
    return remainder


# ---- Data codewords ----

def data_capacity(version):
    return sum(LEVEL_M_BLOCKS[version][1])


def count_bits(version):
    return 8 if version <= 9 else 16


def choose_version(length):
    for version in range(1, 11):
        needed_bits = 4 + count_bits(version) + 8 * length
        if needed_bits <= data_capacity(version) * 8:
            return version
    return None


def data_codewords(data, version):
    bits = []

    def append(value, width):
        bits.extend((value >> shift) & 1 for shift in range(width - 1, -1, -1))

    append(BYTE_MODE, 4)
    append(len(data), count_bits(version))
    for byte in data:
        append(byte, 8)
    capacity_bits = data_capacity(version) * 8
    append(0, min(4, capacity_bits - len(bits)))
    append(0, (8 - len(bits) % 8) % 8)
    codewords = [int("".join(map(str, bits[i : i + 8])), 2) for i in range(0, len(bits), 8)]
    pad = 0xEC
    while len(codewords) < data_capacity(version):
        codewords.append(pad)
        pad = 0x11 if pad == 0xEC else 0xEC
    return codewords


def interleaved_codewords(data, version):
    """Data codewords of all blocks interleaved, then their error-correction codewords interleaved."""
    ec_length, block_sizes = LEVEL_M_BLOCKS[version]
    codewords = data_codewords(data, version)
    blocks = []
    offset = 0
    for size in block_sizes:
        blocks.append(codewords[offset : offset + size])
        offset += size
    ec_blocks = [rs_remainder(block, ec_length) for block in blocks]
    result = []
    for i in range(max(block_sizes)):
        result.extend(block[i] for block in blocks if i < len(block))
    for i in range(ec_length):
        result.extend(block[i] for block in ec_blocks)
    return result


# ---- The symbol ----

class Symbol:
    def __init__(self, version):
        self.version = version
        self.size = 17 + 4 * version
        self.dark = [[False] * self.size for _ in range(self.size)]
        self.reserved = [[False] * self.size for _ in range(self.size)]

    def set_function(self, row, col, dark):
        self.dark[row][col] = dark
        self.reserved[row][col] = True

    def draw_function_patterns(self):
        for i in range(self.size):
            self.set_function(6, i, i % 2 == 0)
            self.set_function(i, 6, i % 2 == 0)
        last = self.size - 7
        for row, col in ((0, 0), (0, last), (last, 0)):
            self.draw_finder(row + 3, col + 3)
        centres = ALIGNMENT_CENTRES[self.version]
        for row in centres:
            for col in centres:
                if (row, col) in ((6, 6), (6, centres[-1]), (centres[-1], 6)):
                    continue  # those places belong to the finder patterns
                self.draw_alignment(row, col)
        self.draw_format_bits()
        self.draw_version_bits()

    def draw_finder(self, centre_row, centre_col):
        for d_row in range(-4, 5):
            for d_col in range(-4, 5):
                row, col = centre_row + d_row, centre_col + d_col
                if 0 <= row < self.size and 0 <= col < self.size:
                    distance = max(abs(d_row), abs(d_col))
                    self.set_function(row, col, distance not in (2, 4))

    def draw_alignment(self, centre_row, centre_col):
        for d_row in range(-2, 3):
            for d_col in range(-2, 3):
                dark = max(abs(d_row), abs(d_col)) != 1
                self.set_function(centre_row + d_row, centre_col + d_col, dark)

    def draw_format_bits(self):
        data = LEVEL_M_FORMAT_BITS << 3 | MASK_PATTERN
        remainder = data
        for _ in range(10):
            remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537)
        bits = (data << 10 | remainder) ^ 0x5412

        def bit(i):
            return (bits >> i) & 1 == 1

        size = self.size
        for i in range(6):
            self.set_function(i, 8, bit(i))
        self.set_function(7, 8, bit(6))
        self.set_function(8, 8, bit(7))
        self.set_function(8, 7, bit(8))
        for i in range(9, 15):
            self.set_function(8, 14 - i, bit(i))
        for i in range(8):
            self.set_function(8, size - 1 - i, bit(i))
        for i in range(8, 15):
            self.set_function(size - 15 + i, 8, bit(i))
        self.set_function(size - 8, 8, True)  # the dark module

    def draw_version_bits(self):
        if self.version < 7:
            return
        remainder = self.version
        for _ in range(12):
            remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25)
        bits = self.version << 12 | remainder
        for i in range(18):
            dark = (bits >> i) & 1 == 1
            near = i // 3
            far = self.size - 11 + i % 3
            self.set_function(near, far, dark)
            self.set_function(far, near, dark)

    def place_codewords(self, codewords):
        """Fills the free modules in two-column strips from the bottom right, zigzagging up and down."""
        total_bits = len(codewords) * 8
        index = 0
        right = self.size - 1
        while right >= 1:
            if right == 6:
                right = 5  # the vertical timing pattern takes this column
            upward = ((right + 1) & 2) == 0
            for step in range(self.size):
                row = self.size - 1 - step if upward else step
                for col in (right, right - 1):
                    if self.reserved[row][col]:
                        continue
                    if index < total_bits:
                        self.dark[row][col] = (codewords[index >> 3] >> (7 - (index & 7))) & 1 == 1
                        index += 1
            right -= 2

    def apply_mask(self):
        for row in range(self.size):
            for col in range(self.size):
                if not self.reserved[row][col] and (row + col) % 2 == 0:
                    self.dark[row][col] = not self.dark[row][col]


def encode(data):
    """The modules of the symbol for the bytes, as rows of booleans (True is dark)."""
    version = choose_version(len(data))
    symbol = Symbol(version)
    symbol.draw_function_patterns()
    symbol.place_codewords(interleaved_codewords(data, version))
    symbol.apply_mask()
    return symbol.dark


# ---- PNG ----

def png_chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def render_png(modules):
    width = (len(modules) + 2 * QUIET_ZONE_MODULES) * PIXELS_PER_MODULE
    rows = []
    for module_row in range(-QUIET_ZONE_MODULES, len(modules) + QUIET_ZONE_MODULES):
        line = bytearray(b"\x00")  # filter type None
        for module_col in range(-QUIET_ZONE_MODULES, len(modules) + QUIET_ZONE_MODULES):
            inside = 0 <= module_row < len(modules) and 0 <= module_col < len(modules)
            dark = inside and modules[module_row][module_col]
            line += (b"\x00\x00\x00" if dark else b"\xff\xff\xff") * PIXELS_PER_MODULE
        rows.extend([bytes(line)] * PIXELS_PER_MODULE)
    header = struct.pack(">IIBBBBB", width, width, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
        + png_chunk(b"IEND", b"")
    )


def main():
    args = read_input()
    text = require_text(args, "text")
    data = text.encode("utf-8")
    if len(data) > MAX_TEXT_BYTES:
        fail("text supera 200 bytes")
    image = render_png(encode(data))
    write_output(
        {
            "ok": True,
            "mime": "image/png",
            "imageBase64": base64.b64encode(image).decode("ascii"),
            "text": text,
        }
    )


if __name__ == "__main__":
    main()
