// Reads a BMFont text descriptor with two parsers of npm and prints what each
// makes of it as JSON: {"parse-bmfont-ascii": {...}, "pixi": {...}}.
'use strict';
const fs = require('fs');
const path = require('path');
if (!fs.existsSync(path.join(__dirname, 'node_modules/parse-bmfont-ascii'))) {
  console.error('parse-bmfont-ascii is not installed: run npm ci in tests/js (scripts/test.sh does)');
  process.exit(1);
}
const parseAscii = require('parse-bmfont-ascii');
// The text parser of pixi.js's bitmap fonts, which pixi's loader uses for .fnt files.
const { TextFormat } = require(path.join(__dirname, 'node_modules/@pixi/text-bitmap/lib/formats/TextFormat.js'));

const text = fs.readFileSync(process.argv[2], 'utf8');
const ascii = parseAscii(text);
if (!TextFormat.test(text)) throw new Error('pixi does not take the file for a text descriptor');
const pixi = TextFormat.parse(text);
const box = (c) => ({ id: c.id, x: c.x, y: c.y, width: c.width, height: c.height,
  xoffset: c.xoffset, yoffset: c.yoffset, xadvance: c.xadvance, page: c.page });
process.stdout.write(JSON.stringify({
  'parse-bmfont-ascii': {
    face: ascii.info.face, pages: ascii.pages, lineHeight: ascii.common.lineHeight, base: ascii.common.base,
    chars: ascii.chars.map(box), kernings: ascii.kernings,
  },
  pixi: {
    face: pixi.info[0].face, pages: pixi.page.map((p) => p.file), lineHeight: pixi.common[0].lineHeight, base: null,
    chars: pixi.char.map(box), kernings: pixi.kerning,
  },
}));
