// The peer of bench_webpage_frame: the same page in Playwright's headless
// Chromium at the same size, 50 JPEG screenshots taken one after another.
//   node webpage_frame_peer.mjs <url> <width> <height> <count>
// Prints "median_ms worst_ms".
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../tests/page/package.json'));
const { chromium } = require('playwright-core');

const [url, width, height, count] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'vade-frame-peer-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.VORELL_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: Number(width), height: Number(height) },
  args: ['--headless', '--no-sandbox', '--mute-audio', '--no-first-run'],
});
try {
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
  await page.screenshot({ type: 'jpeg', quality: 85 });
  const times = [];
  for (let i = 0; i < Number(count); ++i) {
    const start = process.hrtime.bigint();
    await page.screenshot({ type: 'jpeg', quality: 85 });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`${times[Math.floor(times.length / 2)].toFixed(1)} ${times[times.length - 1].toFixed(1)}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
