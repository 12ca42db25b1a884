"""qr_image, read back by a real decoder (zbarimg from zbar-tools)."""
import base64
import shutil
import struct
import subprocess
import zlib

import pytest

pytestmark = pytest.mark.skipif(shutil.which("zbarimg") is None, reason="zbarimg (zbar-tools) is not installed")

# Largest byte-mode text per version at level M.
CAPACITY = {1: 14, 2: 26, 3: 42, 4: 62, 5: 84, 6: 106, 7: 122, 8: 152, 9: 180, 10: 213}


def decode(png, tmp_path):
    image = tmp_path / "qr.png"
    image.write_bytes(png)
    completed = subprocess.run(["zbarimg", "--nodbus", "-q", "--raw", "-Sbinary", str(image)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def png_facts(png):
    """Width, height, bit depth, colour type, the IDAT stream, and the decoded pixel rows."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    offset, chunks = 8, {}
    while offset < len(png):
        length, kind = struct.unpack(">I4s", png[offset : offset + 8])
        payload = png[offset + 8 : offset + 8 + length]
        assert struct.unpack(">I", png[offset + 8 + length : offset + 12 + length])[0] == zlib.crc32(kind + payload)
        chunks[kind] = chunks.get(kind, b"") + payload
        offset += 12 + length
    width, height, depth, colour, _, _, _ = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = 1 + 3 * width
    rows = [raw[i * stride + 1 : (i + 1) * stride] for i in range(height)]
    return width, height, depth, colour, chunks[b"IDAT"], rows


@pytest.mark.parametrize(
    "text",
    ["hola", "x", "Año: ñandú, café y €", "https://example.com/ruta?x=1&y=2", "a" * 200, "é" * 100],
)
def test_zbarimg_reads_back_the_text(answer, tmp_path, text):
    result = answer("qr_image", {"text": text})
    assert set(result) == {"ok", "mime", "imageBase64", "text"}
    assert result["ok"] is True and result["mime"] == "image/png" and result["text"] == text
    assert decode(base64.b64decode(result["imageBase64"]), tmp_path) == text.encode("utf-8")


def test_one_byte_gives_a_232_pixel_version_1_symbol(answer):
    png = base64.b64decode(answer("qr_image", {"text": "x"})["imageBase64"])
    width, height, depth, colour, idat, rows = png_facts(png)
    assert (width, height, depth, colour) == (232, 232, 8, 2)  # 8-bit RGB
    assert idat[:2] == b"\x78\xda"  # zlib header of the best compression level
    white, black = b"\xff\xff\xff", b"\x00\x00\x00"
    assert rows[0] == white * 232  # quiet zone
    # 4 modules of quiet zone, 8 pixels each: the finder's dark corner starts at pixel 32.
    assert rows[32][31 * 3 : 32 * 3] == white and rows[32][32 * 3 : 33 * 3] == black


@pytest.mark.parametrize("version", sorted(CAPACITY))
def test_smallest_version_that_holds_the_text(load_script, tmp_path, version):
    module = load_script("qr_image")
    length = min(CAPACITY[version], 200)
    data = ("%d" % version).encode() * (length // len(str(version))) + b"z" * (length % len(str(version)))
    modules = module.encode(data)
    assert len(modules) == 17 + 4 * version
    if version > 1 and length > CAPACITY[version - 1]:
        assert len(module.encode(data[: CAPACITY[version - 1]])) == 17 + 4 * (version - 1)
    png = module.render_png(modules)
    assert png_facts(png)[0] == (17 + 4 * version + 8) * 8
    assert decode(png, tmp_path) == data


def test_format_information_says_level_m_and_mask_0(load_script):
    modules = load_script("qr_image").encode(b"formato")
    # First copy, read from bit 14 down to bit 0 along the top-left finder.
    positions = [(8, 0), (8, 1), (8, 2), (8, 3), (8, 4), (8, 5), (8, 7), (8, 8), (7, 8)] + [(i, 8) for i in (5, 4, 3, 2, 1, 0)]
    bits = "".join("1" if modules[row][col] else "0" for row, col in positions)
    assert bits == "101010000010010"  # level M (00), mask 000, BCH, masked with 101010000010010


@pytest.mark.parametrize(
    "args,error",
    [({"text": "a" * 201}, "text supera 200 bytes"), ({"text": "é" * 101}, "text supera 200 bytes"), ({"text": ""}, "text es requerido")],
)
def test_refusals(refusal, args, error):
    assert refusal("qr_image", args) == error
