"""Reads sheets with Debian's Pillow and compares their pixels.

    pillow_check.py same DIR_A DIR_B    every sheet of DIR_A has the pixels of the
                                        sheet of the same name (any extension) in DIR_B
    pillow_check.py alpha GREY_DIR ALPHA_DIR
                                        every sheet of ALPHA_DIR is grey 255 with the
                                        pixels of GREY_DIR's sheet as alpha
Prints "same N" or "alpha N" for the N sheets compared; exits 1 on a difference.
"""
import os
import sys

from PIL import Image


def sheets(directory):
    return {os.path.splitext(name)[0]: os.path.join(directory, name) for name in sorted(os.listdir(directory))}


def main():
    mode, first, second = sys.argv[1:4]
    a, b = sheets(first), sheets(second)
    if sorted(a) != sorted(b):
        sys.exit("the sheets differ: %s" % sorted(set(a) ^ set(b)))
    for name in a:
        grey = Image.open(a[name])
        grey.load()
        other = Image.open(b[name])
        other.load()
        if mode == "same":
            if grey.mode != "L" or other.mode != "L" or grey.tobytes() != other.tobytes():
                sys.exit("%s: the pixels differ (%s, %s)" % (name, grey.mode, other.mode))
        else:
            if other.mode != "LA" or other.size != grey.size:
                sys.exit("%s: not grey and alpha of the same size" % name)
            luminance, alpha = other.split()
            if luminance.getextrema() != (255, 255) or alpha.tobytes() != grey.tobytes():
                sys.exit("%s: the alpha differs from the grey sheet" % name)
    print("%s %d" % (mode, len(a)))


main()
