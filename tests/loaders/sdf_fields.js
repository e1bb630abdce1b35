// Reads the text form of a distance-field descriptor with BMFont parsers of npm
// and holds it against the XML form of the same run and its metrics document:
// the distanceField line gives the field's whole range, twice the spread, and
// each char's box is its cell's field, placed from the pen grown by the spread.
//   node sdf_fields.js <tests/js dir> <text descriptor> <xml descriptor> <metrics document>
'use strict';
const fs = require('fs');
const path = require('path');

const [jsDir, textPath, xmlPath, metricsPath] = process.argv.slice(2);
const parseAscii = require(path.join(jsDir, 'node_modules/parse-bmfont-ascii'));
const { TextFormat } = require(path.join(jsDir, 'node_modules/@pixi/text-bitmap/lib/formats/TextFormat.js'));

const faults = [];
const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted))
    faults.push(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
};
const keys = ['id', 'x', 'y', 'width', 'height', 'xoffset', 'yoffset', 'xadvance', 'page', 'chnl'];
const pick = (object) => Object.fromEntries(keys.map((key) => [key, Number(object[key])]));

const text = fs.readFileSync(textPath, 'utf8');
const metrics = JSON.parse(fs.readFileSync(metricsPath, 'utf8'));
const ascii = parseAscii(text);
const range = 2 * metrics.run.render.sdfSpread;
expect('the distanceField of parse-bmfont-ascii', ascii.distanceField, { fieldType: 'sdf', distanceRange: range });
// pixi.js 7's text parser takes lines whose name is lower case letters only, so it passes over distanceField.
const pixi = TextFormat.parse(text);
if (pixi.distanceField.length === 0)
  console.log(`pixi.js reads no distanceField from the text form ${path.basename(textPath)}: it would draw the field as coverage`);
else expect("the distanceField of pixi's text parser", pixi.distanceField[0], { distanceRange: range, fieldType: 'sdf' });

// The XML form, element by element: its attributes are plain numbers and names.
const xml = fs.readFileSync(xmlPath, 'utf8');
const attributes = (element) => Object.fromEntries([...element.matchAll(/(\w+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
const xmlField = attributes(xml.match(/<distanceField [^>]*\/>/)?.[0] ?? '');
expect('the distanceField of the XML form', xmlField, { fieldType: 'sdf', distanceRange: String(range) });
const xmlChars = [...xml.matchAll(/<char [^>]*\/>/g)].map((m) => pick(attributes(m[0])));
expect('the chars of the text form against the XML form', ascii.chars.map(pick), xmlChars);

const run = metrics.run;
const sheets = new Map(metrics.sheets.map((sheet) => [sheet.file, sheet]));
for (const char of ascii.chars) {
  const sheet = sheets.get(path.basename(ascii.pages[char.page]));
  if (!sheet) {
    faults.push(`char ${char.id}: page ${char.page} is no sheet of the metrics document`);
    continue;
  }
  const k = char.id - sheet.first;
  const [left, top, width, height] = sheet.cells.ink[k] ?? [0, 0, 0, 0];
  const inked = width > 0 && height > 0;
  expect(`char ${char.id}`, pick(char), {
    id: char.id,
    x: run.cellWidth * (k % sheet.columns) + left,
    y: run.cellHeight * Math.floor(k / sheet.columns) + top,
    width: inked ? width : 0,
    height: inked ? height : 0,
    xoffset: inked ? left - run.penX : 0,
    yoffset: inked ? top - run.penY + metrics.metrics.ascender.pixels : 0,
    xadvance: sheet.cells.advancePixels[k],
    page: char.page,
    chnl: char.chnl,
  });
}
expect('the number of chars', ascii.chars.length,
       metrics.sheets.reduce((n, sheet) => n + sheet.cells.state.filter((s) => s === 'glyph').length, 0));

for (const fault of faults) console.error(`${path.basename(textPath)}: ${fault}`);
if (faults.length > 0) process.exit(1);
console.log(`${path.basename(textPath)}: distanceField range ${range} and ${ascii.chars.length} chars as the XML form and the metrics document say`);
