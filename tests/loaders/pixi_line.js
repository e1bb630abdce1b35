// Draws lines of text with pixi.js's BitmapFont and BitmapText, loaded by
// pixi's own asset loader from descriptors and their pages as they lie on disk,
// in Debian's headless Chromium (driven by playwright-core; WebGL by
// SwiftShader), and writes each line's coverage as a grey PNG.
//   node pixi_line.js <tests/js dir> <left> <top> {<descriptor> <text> <png>}...
// The files are served under one made-up origin, so that pixi fetches the
// descriptor and its pages by their names as a game's server would.
'use strict';
const fs = require('fs');
const path = require('path');

const [jsDir, left, top, ...lines] = process.argv.slice(2);
const { chromium } = require(path.join(jsDir, 'node_modules/playwright-core'));
const { PNG } = require(path.join(jsDir, 'node_modules/pngjs'));
const origin = 'http://fonts.glyphbake.test';
const page = `<!DOCTYPE html><meta charset="utf-8"><script src="/pixi.min.js"></script>`;

// Serves the folder of one descriptor.
function serve(root, route) {
  const url = new URL(route.request().url());
  const name = decodeURIComponent(url.pathname);
  if (name === '/') return route.fulfill({ contentType: 'text/html', body: page });
  if (name === '/pixi.min.js') return route.fulfill({ path: path.join(jsDir, 'node_modules/pixi.js/dist/pixi.min.js') });
  const file = path.join(root, path.normalize(name));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
  return route.fulfill({ path: file });
}

// In the page: the line drawn at (left, top) into a texture cleared to transparent; its alpha is the coverage.
async function draw({ fnt, text, left, top }) {
  const font = await PIXI.Assets.load(fnt);
  const renderer = new PIXI.Renderer({ width: 1, height: 1, backgroundAlpha: 0, antialias: false });
  const line = new PIXI.BitmapText(text, { fontName: font.font, fontSize: font.size });
  line.position.set(left, top);
  const width = Math.ceil(line.width) + 2 * left, height = font.lineHeight + 2 * top;
  const target = PIXI.RenderTexture.create({ width, height });
  renderer.render(line, { renderTexture: target, clear: true });
  const rgba = renderer.extract.pixels(target);
  return { width, height, alpha: Array.from(rgba.filter((_, i) => i % 4 === 3)) };
}

(async () => {
  const args = ['--headless=new', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses root
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
  try {
    for (let i = 0; i + 2 < lines.length; i += 3) {
      const [fntPath, text, outPath] = lines.slice(i, i + 3);
      // A page of its own for each line, so that no font or texture of another is in it.
      const tab = await browser.newPage();
      const errors = [];
      tab.on('pageerror', (e) => errors.push(e.message));
      tab.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      await tab.route(origin + '/**', (route) => serve(path.dirname(path.resolve(fntPath)), route));
      await tab.goto(origin + '/');
      const drawn = await tab.evaluate(draw, { fnt: origin + '/' + path.basename(fntPath), text, left: Number(left), top: Number(top) })
        .catch((error) => { errors.push(error.message.split('\n')[0]); });
      await tab.close();
      if (errors.length > 0) {
        console.error(`pixi.js: ${fntPath}: ${errors.join('; ')}`);
        process.exitCode = 1;
        continue;
      }
      const png = new PNG({ width: drawn.width, height: drawn.height, colorType: 0, inputColorType: 0, inputHasAlpha: false });
      png.data = Buffer.from(drawn.alpha);
      fs.writeFileSync(outPath, PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false }));
    }
  } finally {
    await browser.close();
  }
})().catch((error) => {
  console.error('pixi.js: ' + (error.message || String(error)).split('\n')[0]);
  process.exit(1);
});
