// Timings of the tree on big trees, reported as "# perf:" diagnostics in the test output, not
// asserted: a key press with 10,000 rows on screen, and opening a folder of 250,000 items.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  closeBrowser,
  expectValue,
  makeTree,
  nextFrame,
  openSession,
  row,
  scanPath,
  select,
  tempDir,
  writeSizedFile,
} from './support.js';

let fixtures;

before(() => {
  fixtures = tempDir('perf');
  const wide = {};
  for (let d = 0; d < 10; d += 1) {
    const folder = {};
    for (let i = 0; i < 1000; i += 1) folder[`f${i}.bin`] = 1 + ((i * 7919) % 100000);
    wide[`d${d}`] = folder;
  }
  makeTree(path.join(fixtures.dir, 'wide'), wide);
  const huge = path.join(fixtures.dir, 'huge', 'items');
  mkdirSync(huge, { recursive: true });
  for (let i = 0; i < 250000; i += 1) writeSizedFile(path.join(huge, `i${i}`), (i * 104729) % 1000000);
});

after(async () => {
  await closeBrowser();
  fixtures?.cleanup();
});

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function report(t, text) {
  t.diagnostic(`perf: ${text}`);
}

test('a key press with 10,000 visible rows', async (t) => {
  const s = await openSession();
  try {
    const { page } = s;
    await scanPath(page, path.join(fixtures.dir, 'wide'));
    for (let d = 0; d < 10; d += 1) {
      await row(page, `d${d}`).locator('.twisty').click();
      await expectValue(page, `d${d} open`, () => page.locator('.tree-body .row').count(), 11 + (d + 1) * 1000);
    }
    await page.locator('.tree-body').evaluate((body) => {
      body.scrollTop = 0;
    });
    await select(page, 'd0');
    // From the key event to the frame after the one that shows the new tree.
    await page.evaluate(() => {
      window.__keyLatency = [];
      document.addEventListener(
        'keydown',
        (event) => {
          const start = event.timeStamp;
          requestAnimationFrame(() => setTimeout(() => window.__keyLatency.push(performance.now() - start), 0));
        },
        true,
      );
    });
    const presses = 9;
    for (let i = 0; i < presses; i += 1) {
      await page.keyboard.press('ArrowDown');
      await expectValue(page, 'latency sample', () => page.evaluate(() => window.__keyLatency.length), i + 1);
    }
    const samples = await page.evaluate(() => window.__keyLatency);
    assert.equal(await page.locator('.tree-body .row').count(), 10011);
    report(
      t,
      `ArrowDown with 10,011 rows: median ${median(samples).toFixed(0)} ms, max ${Math.max(...samples).toFixed(0)} ms ` +
        `over ${presses} presses`,
    );
  } finally {
    await s.close();
  }
});

test('opening a folder of 250,000 items', async (t) => {
  const s = await openSession();
  try {
    const { page } = s;
    const scanStart = Date.now();
    await scanPath(page, path.join(fixtures.dir, 'huge'));
    const scanMs = Date.now() - scanStart;
    const response = page.waitForResponse('**/ipc/children');
    const start = Date.now();
    await row(page, 'items').locator('.twisty').click();
    await page.waitForFunction(() => document.querySelectorAll('.tree-body .row').length === 1003, null, {
      polling: 'raf',
    });
    await nextFrame(page);
    const totalMs = Date.now() - start;
    const timing = (await response).request().timing();
    const answerMs = timing.responseEnd - timing.requestStart;
    assert.equal(await page.textContent('.row-more .more-text'), '249,000 smaller items');
    report(
      t,
      `250,000 items: rows on screen ${totalMs} ms after the click (children answer ${answerMs.toFixed(0)} ms); ` +
        `the scan itself ${scanMs} ms`,
    );
  } finally {
    await s.close();
  }
});
