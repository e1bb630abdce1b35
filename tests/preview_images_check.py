"""Reads the images of a preview page with Debian's Pillow and holds them
against the sheets they were made from.

    preview_images_check.py PAGE_DIR SHEETS_DIR [BLOCK...]
        of every sheet, or of the blocks named: every tile written is a grey PNG of the sheet's pixels under it, every
        tile not written covers only zeros, every overview is the sheet scaled
        down by its largest pixels; SHEETS_DIR holds the sheets as PNG, under
        the names of the metrics document (any extension)
Prints "images N" for the N images compared; exits 1 on a difference.
"""
import json
import os
import sys
import zlib

from PIL import Image


def strict_png(path):
    """Pillow stops at the image's last row: the CRCs and the Adler-32 are checked here."""
    data = open(path, "rb").read()
    at, stream = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != int.from_bytes(data[at + 8 + length:at + 12 + length], "big"):
            sys.exit("%s: the CRC of %s is wrong" % (path, kind))
        if kind == b"IDAT":
            stream += body
        at += 12 + length
    zlib.decompress(stream)
    image = Image.open(path)
    image.load()
    if image.mode != "L":
        sys.exit("%s: not grey but %s" % (path, image.mode))
    return image


def main():
    page, sheets, blocks = sys.argv[1], sys.argv[2], sys.argv[3:]
    doc = json.load(open(os.path.join(page, "metrics.json")))
    script = open(os.path.join(page, "metrics.js")).read()
    cuts = json.loads(script[script.rindex(",[") + 1:].rstrip(");\n"))
    compared = 0
    for i, (sheet, cut) in enumerate(zip(doc["sheets"], cuts)):
        if sheet["width"] == 0 or sheet["height"] == 0 or (blocks and sheet["block"] not in blocks):
            continue
        whole = Image.open(os.path.join(sheets, os.path.splitext(sheet["file"])[0] + ".png")).convert("L")
        side = cut["tile"]
        for t, written in enumerate(cut["tiles"]):
            row, column = divmod(t, cut["columns"])
            path = os.path.join(page, "tiles", str(i), "%d-%d.png" % (row, column))
            box = (column * side, row * side, min(sheet["width"], (column + 1) * side),
                   min(sheet["height"], (row + 1) * side))
            under = whole.crop(box)
            if written == "1":
                if strict_png(path).tobytes() != under.tobytes():
                    sys.exit("%s: not the pixels of the sheet" % path)
                compared += 1
            elif os.path.exists(path) or under.getextrema()[1] != 0:
                sys.exit("%s: a tile with ink is not written" % path)
        scale = cut["scale"]
        size = (-(-sheet["width"] // scale), -(-sheet["height"] // scale))
        overview = os.path.join(page, "sheets", "%d.png" % i)
        if cut["overview"]:
            image = strict_png(overview)
            largest = bytearray(size[0] * size[1])
            pixels = whole.tobytes()
            for y in range(sheet["height"]):
                row = pixels[y * sheet["width"]:(y + 1) * sheet["width"]]
                base = (y // scale) * size[0]
                for x in range(0, sheet["width"]):
                    if row[x] > largest[base + x // scale]:
                        largest[base + x // scale] = row[x]
            if image.size != size or image.tobytes() != bytes(largest):
                sys.exit("%s: not the sheet scaled down" % overview)
            compared += 1
        elif os.path.exists(overview) or whole.getextrema()[1] != 0:
            sys.exit("%s: a sheet with ink has no overview" % overview)
    print("images %d" % compared)


main()
