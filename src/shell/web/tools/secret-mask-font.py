#!/usr/bin/python3
"""Writes fonts/vask-secret-mask.woff2: the masking face of secret fields.

Two glyphs only, U+2022 and U+25CF, both one filled circle, so a hidden value
reads as a row of equal dots whatever the text face. The output is committed;
run this again (python3-fonttools) only to change the glyph.
Usage: secret-mask-font.py <output.woff2>
"""
import math
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

UNITS = 1000
ADVANCE = 600
RADIUS = 180
CENTRE = (ADVANCE / 2, 300)


def circle():
    pen = TTGlyphPen(None)
    # A quadratic approximation with 16 on-curve points is smooth at text size.
    steps = 16
    cx, cy = CENTRE
    k = RADIUS / math.cos(math.pi / steps)
    pen.moveTo((round(cx + RADIUS), round(cy)))
    for i in range(steps):
        mid = (2 * i + 1) * math.pi / steps
        end = (2 * i + 2) * math.pi / steps
        pen.qCurveTo((round(cx + k * math.cos(mid)), round(cy + k * math.sin(mid))),
                     (round(cx + RADIUS * math.cos(end)), round(cy + RADIUS * math.sin(end))))
    pen.closePath()
    return pen.glyph()


def empty():
    return TTGlyphPen(None).glyph()


def main():
    out = sys.argv[1]
    names = [".notdef", "bullet", "blackcircle"]
    fb = FontBuilder(UNITS, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x2022: "bullet", 0x25CF: "blackcircle"})
    fb.setupGlyf({".notdef": empty(), "bullet": circle(), "blackcircle": circle()})
    fb.setupHorizontalMetrics({n: (ADVANCE, 0 if n == ".notdef" else round(CENTRE[0] - RADIUS)) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Vask Secret Mask", "styleName": "Medium"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200, usWeightClass=500)
    fb.setupPost()
    fb.font.flavor = "woff2"
    # Fixed timestamps keep the output the same from run to run.
    fb.font["head"].created = fb.font["head"].modified = 3_800_000_000
    fb.save(out)


if __name__ == "__main__":
    main()
