// Drives a headless Chromium (puppeteer-core) through a running job's web view:
//   node browser_check.mjs <web dir> <base url> <token> <canvas name> <output folder> [<cert>]
// With <cert> (the PEM certificate of an https view) Chromium trusts that certificate's key and
// no other (by its SPKI hash). Opens the index with the token (which becomes a cookie: its flags
// are reported, never its value), checks the canvas is listed, opens
// the canvas page, waits for JSROOT's drawing, takes a screenshot (<output>/canvas.png), then
// waits for a newer version of the canvas and checks the drawing changed. Fails when any
// request goes anywhere but the job. Prints one JSON line with what it saw.
import { createRequire } from 'node:module';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [webDir, base, token, canvasName, outDir, certificate] = process.argv.slice(2);
const puppeteer = createRequire(join(webDir, 'package.json'))('puppeteer-core');
const profile = mkdtempSync(join(tmpdir(), 'trevan-chromium-'));
const origin = new URL(base).origin;
const outside = [];
const errors = [];
let browser;

function fail(message) {
  console.log(JSON.stringify({ ok: false, message, outside, errors }));
  process.exitCode = 1;
}

try {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (certificate) {
    const spki = new X509Certificate(readFileSync(certificate)).publicKey.export({ type: 'spki', format: 'der' });
    args.push(`--ignore-certificate-errors-spki-list=${createHash('sha256').update(spki).digest('base64')}`);
  }
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    userDataDir: profile,
    headless: true,
    args,
  });
  const page = await browser.newPage();
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) outside.push(r.url()); });
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewport({ width: 1200, height: 800 });

  await page.goto(`${base}?token=${encodeURIComponent(token)}`, { waitUntil: 'load' });
  const index = await page.evaluate(() => ({
    url: location.href,
    process: document.getElementById('process')?.textContent,
    run: document.getElementById('run')?.textContent,
    canvases: [...document.querySelectorAll('a.canvas')].map((a) => a.textContent),
  }));
  if (index.url.includes('token')) throw new Error(`the token stayed in the address: ${index.url}`);
  const kept = (await page.cookies()).find((c) => c.name === 'trevan_token');
  const cookie = kept && { httpOnly: kept.httpOnly, secure: kept.secure, sameSite: kept.sameSite };
  if (!index.canvases.includes(canvasName)) throw new Error(`index lists ${JSON.stringify(index.canvases)}`);

  // The canvas's link, followed as the crew would (the index reloads itself, so by address).
  const link = `/canvas/${encodeURIComponent(canvasName)}`;
  if (!(await page.$(`a.canvas[href="${link}"]`))) throw new Error(`no link ${link} in the index`);
  await page.goto(new URL(link, base).href, { waitUntil: 'load' });
  const drawing = async (after) => {
    await page.waitForFunction(
      (v) => document.body.dataset.version && document.body.dataset.version !== v &&
             document.querySelectorAll('#drawing svg.main_layer path').length > 0,
      { timeout: 90000, polling: 200 }, after);
    return page.evaluate(() => {
      const paths = [...document.querySelectorAll('#drawing svg.main_layer path')].map((p) => p.getAttribute('d') || '');
      const texts = [...document.querySelectorAll('#drawing svg text')].map((t) => t.textContent);
      const at = texts.indexOf('Entries');
      return {
        version: document.body.dataset.version,
        bins: paths.reduce((n, d) => n + (d.match(/[hHvVlL]/g) || []).length, 0),
        path: paths.join('|'),
        entries: at >= 0 ? Number(texts[at + 1]) : -1,
        texts: texts.slice(0, 40),
      };
    });
  };
  const first = await drawing('');
  await new Promise((r) => setTimeout(r, 500)); // let the paint settle before the picture
  await page.screenshot({ path: join(outDir, 'canvas.png') });
  const second = await drawing(first.version);
  const result = { ok: true, index, cookie, first: { ...first, path: undefined }, second: { ...second, path: undefined },
                   changed: first.path !== second.path, outside, errors };
  if (outside.length) fail(`requests left the job: ${outside.join(', ')}`);
  else console.log(JSON.stringify(result));
} catch (e) {
  fail(String(e && e.stack || e));
} finally {
  if (browser) await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
