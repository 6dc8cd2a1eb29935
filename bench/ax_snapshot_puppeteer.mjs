// The puppeteer-core side of bench_browsersnapshot: the same page in the same
// Chromium, page.accessibility.snapshot() timed the same way (best of N).
// Arguments: the folder holding node_modules, the browser, the page URL, the
// number of rounds. Prints "<best ms> <nodes>".
import { pathToFileURL } from 'node:url';

const [deps, browserPath, url, roundsText] = process.argv.slice(2);
const puppeteer = (await import(pathToFileURL(`${deps}/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js`).href)).default;
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await puppeteer.launch({ executablePath: browserPath, headless: true, pipe: true, args });
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  let best = -1;
  let nodes = 0;
  const count = (n) => (n ? 1 + (n.children || []).reduce((s, c) => s + count(c), 0) : 0);
  for (let i = 0; i < Number(roundsText); ++i) {
    const start = process.hrtime.bigint();
    const tree = await page.accessibility.snapshot();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    nodes = count(tree);
    if (best < 0 || ms < best) best = ms;
  }
  console.log(`${best.toFixed(2)} ${nodes}`);
} finally {
  await browser.close();
}
