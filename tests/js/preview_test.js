// Opens the preview page of a run in headless Chromium (Debian's, driven by
// playwright-core; no browser is downloaded) and checks what it shows.
//   node preview_test.js small <preview dir> <sheets dir>   DejaVu Sans: counts,
//       cells pointed at, and text drawn on the canvas against the same text
//       composed by this test from the PNG sheets (decoded by pngjs)
//   node preview_test.js large <preview dir>                a large font opens,
//       scrolls, draws its largest sheet and some text within time limits
// Exits 1 with the reason when a check fails or Chromium cannot start.
'use strict';
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');
const { chromium } = require('playwright-core');

const [mode, previewDir, sheetsDir] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// The metrics document that the page was made with.
function metricsOf(dir) {
  const text = fs.readFileSync(path.join(dir, 'metrics.js'), 'utf8');
  const start = text.indexOf('(') + 1;
  let depth = 0, end = start;
  for (let i = start, inString = false; i < text.length; ++i) {
    const c = text[i];
    if (inString) { if (c === '\\') ++i; else if (c === '"') inString = false; continue; }
    if (c === '"') inString = true;
    else if (c === '{') ++depth;
    else if (c === '}' && --depth === 0) { end = i + 1; break; }
  }
  return JSON.parse(text.slice(start, end));
}

// The text composed from the decoded sheets by the page's rule: each cell at
// x = (pen + 32) >> 6, pen from 0 in 26.6 and moved on by the glyph's advance,
// or the cell width for the placeholder; cells joined by their larger pixel.
function compose(doc, text) {
  const r = doc.run, placed = [];
  let pen = 0, width = 1;
  const locate = (cp) => {
    const i = doc.sheets.findIndex((s) => s.first <= cp && cp <= s.last);
    return i < 0 ? null : { i, k: cp - doc.sheets[i].first };
  };
  const fallback = () => {
    const i = doc.sheets.findIndex((s) => s.missing.length > 0);
    return i < 0 ? null : { i, k: doc.sheets[i].missing[0][0] - doc.sheets[i].first };
  };
  for (const ch of text) {
    let cell = locate(ch.codePointAt(0));
    const glyph = cell && doc.sheets[cell.i].cells.state[cell.k] === 'glyph';
    if (!cell) cell = fallback();
    const x = (pen + 32) >> 6;
    if (cell) placed.push({ cell, x });
    width = Math.max(width, x + r.cellWidth);
    pen += glyph ? doc.sheets[cell.i].cells.advance[cell.k] : r.cellWidth * 64;
  }
  const out = new Uint8Array(width * r.cellHeight);
  const decoded = new Map();
  for (const { cell, x } of placed) {
    const s = doc.sheets[cell.i];
    if (!decoded.has(cell.i)) decoded.set(cell.i, PNG.sync.read(fs.readFileSync(path.join(sheetsDir, s.file))));
    const png = decoded.get(cell.i);
    const x0 = (cell.k % s.columns) * r.cellWidth, y0 = Math.floor(cell.k / s.columns) * r.cellHeight;
    for (let y = 0; y < r.cellHeight; ++y)
      for (let dx = 0; dx < r.cellWidth; ++dx) {
        const v = png.data[4 * ((y0 + y) * png.width + x0 + dx)];
        const at = y * width + x + dx;
        out[at] = Math.max(out[at], v);
      }
  }
  return { width, height: r.cellHeight, pixels: out };
}

async function canvasPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById('text1x');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    return { width: c.width, height: c.height, red: Array.from(data.filter((_, i) => i % 4 === 0)) };
  });
}

async function typeAndWait(page, text) {
  await page.fill('#text', text);
  await page.waitForFunction((t) => document.getElementById('text1x').dataset.drawn === t, text, { timeout: 20000 });
}

// Points at cell k of sheet i and returns what the page says of it.
async function pointAt(page, doc, i, k) {
  const s = doc.sheets[i], r = doc.run;
  if (!(await page.$eval(`#sheet-${i}`, (d) => d.open))) await page.click(`#sheet-${i} summary`);
  await page.waitForSelector(`#sheet-${i} canvas[data-drawn]`, { timeout: 20000 });
  const canvas = await page.$(`#sheet-${i} canvas`);
  await canvas.scrollIntoViewIfNeeded();
  const box = await canvas.boundingBox();
  const size = await canvas.evaluate((c) => ({ width: c.width, height: c.height }));
  const scale = s.width / size.width;
  const x = ((k % s.columns) + 0.5) * r.cellWidth / scale * box.width / size.width;
  const y = (Math.floor(k / s.columns) + 0.5) * r.cellHeight / scale * box.height / size.height;
  await page.mouse.move(box.x + x, box.y + y);
  await page.waitForSelector('#cell:not([hidden])');
  return page.$eval('#cell', (e) => e.textContent);
}

async function small(page, doc) {
  const total = { glyphs: 0, placeholders: 0, failed: 0 };
  for (const s of doc.sheets) for (const key in total) total[key] += s.counts[key];
  for (const key of Object.keys(total))
    check(Number(await page.textContent(`#count-${key}`)) === total[key], `count of ${key}`);
  check(Number(await page.textContent('#count-sheets')) === doc.sheets.length, 'count of sheets');
  const latin = doc.sheets.findIndex((s) => s.block === 'BasicLatin');
  const cells = doc.sheets[latin].cells;
  const placeholder = await pointAt(page, doc, latin, 0x7F - 0x20);
  check(placeholder.startsWith('U+007F') && placeholder.includes('\nplaceholder'), 'the placeholder cell: ' + placeholder);
  const a = await pointAt(page, doc, latin, 0x41 - 0x20);
  check(a.startsWith('U+0041  A\nglyph'), 'the glyph cell: ' + a);
  check(a.includes(`advance ${cells.advance[0x21]} (26.6) = ${cells.advancePixels[0x21]} px`), 'its advance: ' + a);
  check(a.includes(`ink ${cells.ink[0x21].join(', ')}`), 'its ink box: ' + a);
  // Proportional text with a kerning-free pair, a Latin-1 letter, a code point
  // without a glyph in a sheet (U+0378) and one in no sheet (U+E000).
  const text = 'AVé\u0378g\uE000!';
  await typeAndWait(page, text);
  const drawn = await canvasPixels(page);
  const expected = compose(doc, text);
  check(drawn.width === expected.width && drawn.height === expected.height,
        `canvas ${drawn.width} x ${drawn.height}, composed ${expected.width} x ${expected.height}`);
  let differing = 0;
  for (let i = 0; i < expected.pixels.length; ++i) if (drawn.red[i] !== expected.pixels[i]) ++differing;
  check(differing === 0, `${differing} pixels of the text differ from the composed sheets`);
  check(expected.pixels.some((v) => v > 0), 'the composed text has ink');
  const zoomed = await page.$eval('#textZoom', (c) => [c.width, c.height]);
  check(zoomed[0] === 4 * drawn.width && zoomed[1] === 4 * drawn.height, 'the zoomed canvas is 4 times as large');
  await page.check('#mono');
  await page.waitForFunction((t) => document.getElementById('text1x').dataset.drawn === t, text);
  const mono = await canvasPixels(page);
  check(mono.width === [...text].length * doc.run.cellWidth, 'monospace text is whole cells wide');
}

async function large(page, doc, opened) {
  const biggest = doc.sheets.reduce((b, s, i) => (s.width * s.height > doc.sheets[b].width * doc.sheets[b].height ? i : b), 0);
  const started = Date.now();
  const s = doc.sheets[biggest];
  const k = s.cells.state.indexOf('glyph');
  const said = await pointAt(page, doc, biggest, k);
  check(said.startsWith('U+' + (s.first + k).toString(16).toUpperCase().padStart(4, '0')), 'the cell of the largest sheet: ' + said);
  await page.mouse.wheel(0, 20000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await typeAndWait(page, '漢字かな한글');
  const shown = Date.now() - started;
  check(opened < 10000, `the page took ${opened} ms to open`);
  check(shown < 20000, `the largest sheet and the text took ${shown} ms`);
  console.log(`opened in ${opened} ms; largest sheet, pointing, scrolling and text in ${shown} ms`);
}

(async () => {
  const doc = metricsOf(previewDir);
  const args = ['--headless=new'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses root
  let browser;
  try {
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
  } catch (error) {
    console.error('Chromium cannot start, so the page is not tested: ' + error.message.split('\n')[0]);
    process.exit(1);
  }
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const started = Date.now();
    await page.goto('file://' + path.resolve(previewDir, 'index.html'));
    await page.waitForSelector('#count-sheets', { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('text1x').dataset.drawn !== '', null, { timeout: 20000 });
    const opened = Date.now() - started;
    if (mode === 'small') await small(page, doc);
    else await large(page, doc, opened);
    check(errors.length === 0, 'errors on the page: ' + errors.join('; '));
    if (process.argv.includes('--screenshot')) await page.screenshot({ path: process.argv[process.argv.indexOf('--screenshot') + 1] });
  } finally {
    await browser.close();
  }
  if (failures.length > 0) {
    console.error(failures.join('\n'));
    process.exit(1);
  }
  console.log('ok');
})().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
