"""Checks the files of one run (made with --metrics=m.json --fnt=f.fnt
--format=png or --color [--preview=page] into sheets/) against each other: the
PNG headers against the metrics document, and every char of the BMFont
descriptor against the cell it describes; 1-bit runs must hold only 0 and 255,
and RGBA runs (straight alpha) white wherever alpha is 0, and everywhere when the
descriptor says the pages are white over their alpha.
Prints the first faults and exits 1 if any.
    check_output.py <run dir> <preview: yes|no> <mode: grey|color|mono|fallback>
"""
import json
import os
import struct
import sys

run_dir, preview, mode = sys.argv[1], sys.argv[2], sys.argv[3]
faults = []
colour_type, pixels_kind = (6, "rgba") if mode == "color" else (0, "grey")
one_bit = mode in ("mono", "fallback")
if one_bit or mode == "color":
    from PIL import Image, ImageChops


def fault(text):
    faults.append(text)
    if len(faults) >= 5:
        finish()


def finish():
    if faults:
        print("; ".join(faults))
        sys.exit(1)
    sys.exit(0)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(26)
    if len(head) < 26 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


def parse_fnt(path):
    """The descriptor's lines as (tag, {key: value}), values unquoted."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            tag, _, rest = line.rstrip("\n").partition(" ")
            fields, key, i = {}, "", 0
            while i < len(rest):
                if rest[i] == " ":
                    i += 1
                    continue
                eq = rest.index("=", i)
                key = rest[i:eq]
                if rest[eq + 1:eq + 2] == '"':
                    end = rest.index('"', eq + 2)
                    fields[key] = rest[eq + 2:end]
                    i = end + 1
                else:
                    end = rest.find(" ", eq)
                    end = len(rest) if end < 0 else end
                    fields[key] = rest[eq + 1:end]
                    i = end
            lines.append((tag, fields))
    return lines


with open(os.path.join(run_dir, "m.json"), encoding="utf-8") as f:
    doc = json.load(f)
fnt = parse_fnt(os.path.join(run_dir, "f.fnt"))
common = next((fields for tag, fields in fnt if tag == "common"), {})
run, sheets = doc["run"], doc["sheets"]
sheets_dir = os.path.join(run_dir, "sheets")
if run.get("pixels", {}).get("kind") != pixels_kind:
    fault("the metrics document says pixels %s, not %s" % (run.get("pixels"), pixels_kind))

listed = {s["file"] for s in sheets}
present = set(os.listdir(sheets_dir)) if os.path.isdir(sheets_dir) else set()
if present != listed:
    fault("the sheets written %s are not those of the metrics document %s"
          % (sorted(present - listed)[:3], sorted(listed - present)[:3]))
for s in sheets:
    path = os.path.join(sheets_dir, s["file"])
    size = png_size(path) if os.path.isfile(path) else None
    if size != (s["width"], s["height"], 8, colour_type):
        fault("%s: PNG header %s, but the metrics document says %d x %d %s"
              % (s["file"], size, s["width"], s["height"], pixels_kind))
    elif one_bit:
        with Image.open(path) as image:
            levels = [level for level, count in enumerate(image.histogram()) if count and level not in (0, 255)]
        if levels:
            fault("%s: a 1-bit sheet with pixels of level %s" % (s["file"], levels[:5]))
    elif mode == "color":
        with Image.open(path) as image:
            alpha = image.getchannel("A")
            inked = alpha.point(lambda a: 255 if a else 0)
            white = common.get("redChnl") == "4"
            for channel in image.split()[:3]:
                # Pixels with ink are white too where the pages are said to be white over alpha.
                low = channel.getextrema()[0] if white else ImageChops.lighter(channel, inked).getextrema()[0]
                if low != 255:
                    fault("%s: a pixel of colour level %d %s" % (s["file"], low,
                          "on pages said to be white" if white else "where alpha is 0"))
                    break

base = int(common.get("base", "-1"))
if not 0 <= base <= run["cellHeight"]:
    fault("descriptor base=%s, outside the cell's %d rows" % (common.get("base"), run["cellHeight"]))
if common.get("lineHeight") != str(doc["metrics"]["lineHeight"]["pixels"]):
    fault("descriptor lineHeight=%s, but the line height is %d"
          % (common.get("lineHeight"), doc["metrics"]["lineHeight"]["pixels"]))
# Without --fnt-astral the descriptor holds the sheets of the BMP alone.
bmp = [s for s in sheets if s["last"] <= 0xFFFF]
pages = [fields for tag, fields in fnt if tag == "page"]
if common.get("pages") != str(len(bmp)) or len(pages) != len(bmp):
    fault("descriptor has %s pages (%d page lines) for %d sheets" % (common.get("pages"), len(pages), len(bmp)))
for i, page in enumerate(pages[:len(bmp)]):
    target = os.path.normpath(os.path.join(run_dir, page.get("file", "")))
    if page.get("id") != str(i) or target != os.path.join(sheets_dir, bmp[i]["file"]):
        fault("descriptor page %s names %r, not sheet %d" % (page.get("id"), page.get("file"), i))
    if page.get("file", "")[:1] in "0123456789.+- " or "./" in page.get("file", ""):
        fault("descriptor page %s is named %r, which loaders misread" % (page.get("id"), page.get("file")))
for s in bmp:
    if (s["width"], s["height"]) != (int(common.get("scaleW", -1)), int(common.get("scaleH", -1))):
        fault("sheet %s is %d x %d, not the descriptor's scaleW x scaleH %s x %s"
              % (s["file"], s["width"], s["height"], common.get("scaleW"), common.get("scaleH")))

# The glyph cells, by code point: the descriptor must have a char for each.
cells = {}
for page, s in enumerate(bmp):
    c = s["cells"]
    for k, state in enumerate(c["state"]):
        if state == "glyph":
            cells[s["first"] + k] = (page, s, k)
chars = [fields for tag, fields in fnt if tag == "char"]
ids = [int(c["id"]) for c in chars]
if sorted(ids) != sorted(cells):
    fault("descriptor has %d chars for %d glyph cells" % (len(ids), len(cells)))
for c in chars:
    cp = int(c["id"])
    if cp not in cells:
        continue
    page, s, k = cells[cp]
    ink = s["cells"]["ink"][k]
    cell_x, cell_y = (k % s["columns"]) * run["cellWidth"], (k // s["columns"]) * run["cellHeight"]
    want = {"page": page, "xadvance": s["cells"]["advancePixels"][k]}
    if ink is None:
        want.update(width=0, height=0)
    else:
        # A loader draws the box at the pen plus the offsets, the baseline `base` below the line's
        # top, where the cell would put it.
        want.update(x=cell_x + ink[0], y=cell_y + ink[1], width=ink[2], height=ink[3],
                    xoffset=ink[0] - run["penX"], yoffset=ink[1] - run["penY"] + base)
    wrong = ["%s=%s (not %d)" % (key, c.get(key), value) for key, value in want.items() if c.get(key) != str(value)]
    if wrong:
        fault("descriptor char U+%04X, cell %d of %s (ink %s, penX %d): %s"
              % (cp, k, s["block"], ink, run["penX"], ", ".join(wrong)))

if preview == "yes" and not os.path.isfile(os.path.join(run_dir, "page", "index.html")):
    fault("no preview page/index.html")
finish()
