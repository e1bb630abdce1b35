// Opens the preview page of a run from the file system in headless Chromium
// (Debian's, driven by playwright-core; no browser is downloaded) and checks
// what it shows, with no error on the page, in its console or in a request.
//   node preview_test.js small <preview dir> <sheets dir>   DejaVu Sans: counts,
//       cells pointed at in the overview and zoomed in, and text drawn on the
//       canvas against the same text composed by this test from the PNG sheets
//       (decoded by pngjs; read back in a browser allowed to read the files)
//   node preview_test.js large <preview dir>                a large font opens,
//       scrolls, draws its largest sheet, zoomed in too, and some text within
//       time limits
//   node preview_test.js wide <preview dir>                 cells much wider than
//       a tile, zoomed in across the widest sheet: only tiles written are
//       asked for, and they decode
//   node preview_test.js names <preview dir>                the font's names
//       are shown as text, whatever markup or script they hold
//   node preview_test.js fallback <preview dir> <sheets dir> DejaVu Sans with
//       Noto Sans CJK and Noto Color Emoji as fallbacks: the glyphs of each
//       font, the font of a cell pointed at, and mixed Latin, CJK and emoji
//       text drawn with no placeholder, against the composed sheets
//   node preview_test.js fallback-color <preview dir>       the same fonts with
//       --color: the glyphs of each font, and the mixed text drawn in colour
//       with no placeholder
//   node preview_test.js color <preview dir> <sheets dir>   an RGBA run: its
//       tiles and overviews hold the sheets' pixels, and typed emoji are drawn
//       in colour
//   node preview_test.js render <preview dir>               the render mode of
//       the run is named: its hinting, and a distance field's spread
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
const metricsOf = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'metrics.json'), 'utf8'));
// How the images of each sheet are cut: the last argument of metrics.js.
function cutsOf(dir) {
  const script = fs.readFileSync(path.join(dir, 'metrics.js'), 'utf8');
  return JSON.parse(script.slice(script.lastIndexOf(',[') + 1, script.lastIndexOf(')')));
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

// Zooms sheet i to z around sheet pixel (x, y) and waits for the tiles in
// view to be decoded; returns how many there are and how many should be.
async function zoomAndWait(page, i, z, x, y) {
  if (!(await page.$eval(`#sheet-${i}`, (d) => d.open))) await page.click(`#sheet-${i} summary`);
  await page.evaluate(([i, z, x, y]) => glyphbakePreview.zoomTo(i, z, x, y), [i, z, x, y]);
  if (z === 0) return null;
  return page.evaluate(async (i) => {
    const view = document.querySelector(`#sheet-${i} .sheet`), plane = view.querySelector('.plane');
    const images = [...plane.querySelectorAll('img')];
    await Promise.all(images.map((img) => img.decode()));
    const box = view.getBoundingClientRect();
    const visible = images.filter((img) => {
      const r = img.getBoundingClientRect();
      return r.right > box.left && r.left < box.right && r.bottom > box.top && r.top < box.bottom;
    });
    return { shown: visible.length, decoded: visible.every((img) => img.complete && img.naturalWidth > 0) };
  }, i);
}

async function pointAtZoomed(page, doc, i, k) {
  const s = doc.sheets[i], r = doc.run, z = 2;
  const x = ((k % s.columns) + 0.5) * r.cellWidth, y = (Math.floor(k / s.columns) + 0.5) * r.cellHeight;
  const zoomed = await zoomAndWait(page, i, z, x, y);
  const box = await (await page.$(`#sheet-${i} .plane`)).boundingBox();
  await page.mouse.move(box.x + x * z, box.y + y * z);
  await page.waitForSelector('#cell:not([hidden])');
  return { zoomed, said: await page.$eval('#cell', (e) => e.textContent) };
}

async function wide(page, doc) {
  const widest = doc.sheets.reduce((b, s, i) => (s.width > doc.sheets[b].width ? i : b), 0), s = doc.sheets[widest];
  let shown = 0;
  for (let x = 0; x <= s.width; x += s.width / 8) {
    const zoomed = await zoomAndWait(page, widest, 1, x, s.height / 2);
    check(zoomed.decoded, `the tiles at ${x} decode`);
    shown += zoomed.shown;
  }
  check(shown > 0, 'tiles are shown');
  check(cutsOf(previewDir)[widest].tiles.includes('0'), 'some tiles of the widest sheet are left out');
}

async function names(page, doc) {
  // The script holds the names so that it could stand inside HTML as well.
  const script = fs.readFileSync(path.join(previewDir, 'metrics.js'), 'utf8');
  check(!/[<\u2028\u2029]/.test(script), 'metrics.js holds "<" or a line separator');
  const run = await page.textContent('#run');
  check(run.includes(doc.font.family), 'the family is shown as it is: ' + run);
  check(run.includes(doc.font.style), 'the style is shown as it is: ' + run);
  const injected = await page.evaluate(() => [window.injected, document.getElementById('injected') !== null,
                                              document.querySelectorAll('#run img, #run script, #run b').length, document.title]);
  check(injected[0] === undefined && !injected[1] && injected[2] === 0, 'markup of the names took effect: ' + injected);
  check(injected[3] === 'glyphbake preview', 'the title changed: ' + injected[3]);
}

// Latin from the font, CJK and emoji from its fallbacks, in one line.
const kMixedText = 'Ag\u3042\u6F22\u5B57 \u{1F90D}\u{1F9E0}!';
const kMixedFonts = [0, 0, 1, 1, 1, 0, 2, 2, 0];

async function fallback(page, doc) {
  check(doc.fallbacks && doc.fallbacks.length === 2, 'two fallbacks in the document');
  const drawn = [0, 0, 0];
  for (const s of doc.sheets) s.fontGlyphs.forEach((n, f) => { drawn[f] += n; });
  for (const f of [0, 1, 2]) {
    check(drawn[f] > 0, `font ${f} drew glyphs`);
    check(Number(await page.textContent(`#count-font-${f}`)) === drawn[f], `count of the glyphs of font ${f}`);
  }
  const run = await page.textContent('#run');
  for (const font of doc.fallbacks) check(run.includes(font.path), 'the fallback is shown: ' + font.path);
  const cjk = doc.sheets.findIndex((s) => s.block === 'CJKUnifiedIdeographs');
  const said = await pointAt(page, doc, cjk, 0x6F22 - doc.sheets[cjk].first);
  check(said.startsWith('U+6F22') && said.includes(`\nfont 1: ${doc.fallbacks[0].path}`), 'the CJK cell names its font: ' + said);
  await page.click(`#sheet-${cjk} summary`);  // closed, so that the next sheet comes into view
  const i = doc.sheets.findIndex((s) => s.first <= 0x1F90D && 0x1F90D <= s.last);
  const emoji = await pointAt(page, doc, i, 0x1F90D - doc.sheets[i].first);
  check(emoji.includes(`\nfont 2: ${doc.fallbacks[1].path}`), 'the emoji cell names its font: ' + emoji);
  [...kMixedText].forEach((ch, n) => {
    const cp = ch.codePointAt(0), s = doc.sheets.find((t) => t.first <= cp && cp <= t.last);
    check(s && s.cells.state[cp - s.first] === 'glyph' && s.cells.font[cp - s.first] === kMixedFonts[n],
          `U+${cp.toString(16)} is a glyph of font ${kMixedFonts[n]}`);
  });
  await typeAndWait(page, kMixedText);
  check(await page.$eval('#text1x', (c) => c.dataset.placeholders) === '0', 'the mixed text is drawn without a placeholder');
}

async function render(page, doc) {
  const shown = await page.textContent('#render-mode');
  const r = doc.run.render;
  check(r !== undefined, 'the run has a render mode of its own');
  check(shown.includes('hinting ' + r.hinting), 'the hinting is named: ' + shown);
  if (r.mode === 'sdf') check(shown.includes('distance field') && shown.includes(`spread ${r.sdfSpread}`), 'the field is named: ' + shown);
  if (r.mode === 'mono') check(shown.includes('mono'), 'mono is named: ' + shown);
}

async function small(page, doc) {
  check((await page.textContent('#render-mode')) === 'grey coverage, hinting normal', 'the default mode is named');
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
  const zoomed = await pointAtZoomed(page, doc, latin, 0x4A - 0x20);
  check(zoomed.zoomed.shown > 0 && zoomed.zoomed.decoded, 'the zoomed sheet shows decoded tiles: ' + JSON.stringify(zoomed.zoomed));
  check(zoomed.said.startsWith('U+004A  J\nglyph'), 'the cell pointed at zoomed in: ' + zoomed.said);
  await zoomAndWait(page, latin, 0);
  check(await page.$eval(`#sheet-${latin} .sheet canvas`, (c) => !c.hidden), 'the sheet fits again');
  await typeAndWait(page, 'AVé\u0378g\uE000!');
}

// The text drawn on the canvas, read back, against the composed sheets.
// Proportional text with a kerning-free pair, a Latin-1 letter, a code point
// without a glyph in a sheet (U+0378) and one in no sheet (U+E000).
async function pixels(page, doc, text = 'AVé\u0378g\uE000!') {
  await typeAndWait(page, text);
  const drawn = await canvasPixels(page);
  const expected = compose(doc, text);
  check(drawn.width === expected.width && drawn.height === expected.height,
        `canvas ${drawn.width} x ${drawn.height}, composed ${expected.width} x ${expected.height}`);
  let differing = 0;
  for (let i = 0; i < expected.pixels.length; ++i) if (drawn.red[i] !== expected.pixels[i]) ++differing;
  check(differing === 0, `${differing} pixels of the text differ from the composed sheets`);
  check(expected.pixels.some((v) => v > 0), 'the composed text has ink');
  const textZoom = await page.$eval('#textZoom', (c) => [c.width, c.height]);
  check(textZoom[0] === 4 * drawn.width && textZoom[1] === 4 * drawn.height, 'the zoomed canvas is 4 times as large');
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
  const middle = await zoomAndWait(page, biggest, 1, s.width / 2, s.height / 2);
  check(middle.decoded, 'the middle of the largest sheet zoomed in: ' + JSON.stringify(middle));
  const corner = await zoomAndWait(page, biggest, 0.5, s.width, s.height);
  check(corner.decoded, 'its last corner zoomed in: ' + JSON.stringify(corner));
  await zoomAndWait(page, biggest, 0);
  await page.mouse.wheel(0, 20000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await typeAndWait(page, '漢字かな한글');
  const shown = Date.now() - started;
  check(opened < 10000, `the page took ${opened} ms to open`);
  check(shown < 20000, `the largest sheet and the text took ${shown} ms`);
  console.log(`opened in ${opened} ms; largest sheet, pointing, scrolling and text in ${shown} ms`);
}

// An RGBA run's images are the sheets' RGBA pixels, and text is drawn in colour.
async function color(page, doc) {
  check((await page.textContent('#pixels')) === 'RGBA, straight alpha', 'the pixels said: ' + (await page.textContent('#pixels')));
  const cuts = cutsOf(previewDir);
  doc.sheets.forEach((s, i) => {
    const sheet = PNG.sync.read(fs.readFileSync(path.join(sheetsDir, s.file)));
    const tile = PNG.sync.read(fs.readFileSync(path.join(previewDir, 'tiles', String(i), '0-0.png')));
    check(tile.width === Math.min(cuts[i].tile, s.width) && tile.height === Math.min(cuts[i].tile, s.height), `tile of ${s.block}: ${tile.width} x ${tile.height}`);
    let differing = 0;
    for (let y = 0; y < tile.height; ++y)
      for (let x = 0; x < tile.width * 4; ++x) if (tile.data[y * tile.width * 4 + x] !== sheet.data[y * sheet.width * 4 + x]) ++differing;
    check(differing === 0, `${differing} bytes of the tile of ${s.block} differ from its sheet`);
    if (cuts[i].scale === 1) {
      const overview = PNG.sync.read(fs.readFileSync(path.join(previewDir, 'sheets', `${i}.png`)));
      check(Buffer.compare(overview.data, sheet.data) === 0, `the overview of ${s.block} at scale 1 is its sheet`);
    }
  });
  await typeAndWait(page, '\u{1F600}A\u{1F602}');
  const coloured = await colouredPixels(page);
  check(coloured > 100, `${coloured} pixels of the typed emoji are coloured`);
}

// The pixels of the text drawn whose three colour channels differ.
async function colouredPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById('text1x');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] !== data[i + 1] && data[i + 1] !== data[i + 2]) ++n;
    return n;
  });
}

// The fallbacks' run in colour: the mixed text, its emoji from a fallback, in colour.
async function fallbackColor(page, doc) {
  check(doc.run.pixels.kind === 'rgba', 'the run is RGBA: ' + JSON.stringify(doc.run.pixels));
  await fallback(page, doc);
  const coloured = await colouredPixels(page);
  check(coloured > 100, `${coloured} pixels of the mixed text are coloured`);
}

// Opens the page in a browser of its own and runs `checks` on it; problems
// of the page, its console and its requests are failures.
async function withPage(args, checks) {
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses root
  let browser;
  try {
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--headless=new', ...args] });
  } catch (error) {
    console.error('Chromium cannot start, so the page is not tested: ' + error.message.split('\n')[0]);
    process.exit(1);
  }
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push('console: ' + m.text()); });
    page.on('requestfailed', (r) => problems.push(`request of ${r.url()} failed: ${r.failure().errorText}`));
    page.on('request', (r) => {
      if (!r.url().startsWith('file://') && !r.url().startsWith('data:')) problems.push('a request elsewhere: ' + r.url());
    });
    const started = Date.now();
    await page.goto('file://' + path.resolve(previewDir, 'index.html'));
    await page.waitForSelector('#count-sheets', { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('text1x').dataset.drawn !== '', null, { timeout: 20000 });
    await checks(page, Date.now() - started);
    check(problems.length === 0, 'problems on the page: ' + problems.join('; '));
    if (process.argv.includes('--screenshot')) await page.screenshot({ path: process.argv[process.argv.indexOf('--screenshot') + 1] });
  } finally {
    await browser.close();
  }
}

(async () => {
  const doc = metricsOf(previewDir);
  if (mode === 'small') {
    await withPage([], (page) => small(page, doc));
    // A canvas drawn from files is not readable unless files may read files.
    await withPage(['--allow-file-access-from-files'], (page) => pixels(page, doc));
  } else if (mode === 'large') {
    await withPage([], (page, opened) => large(page, doc, opened));
  } else if (mode === 'fallback') {
    await withPage([], (page) => fallback(page, doc));
    await withPage(['--allow-file-access-from-files'], (page) => pixels(page, doc, kMixedText));
  } else if (mode === 'fallback-color') {
    await withPage(['--allow-file-access-from-files'], (page) => fallbackColor(page, doc));
  } else if (mode === 'color') {
    await withPage(['--allow-file-access-from-files'], (page) => color(page, doc));
  } else if (mode === 'render') {
    await withPage([], (page) => render(page, doc));
  } else if (mode === 'wide') {
    await withPage([], (page) => wide(page, doc));
  } else {
    await withPage([], (page) => names(page, doc));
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
