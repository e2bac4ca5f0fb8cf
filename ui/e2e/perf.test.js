// Timings and memory of the tree and the lists on big trees, reported as "# perf:" diagnostics in
// the test output: key press to the next painted frame with 10,000 rows and with a quarter of a
// million rows open, wheel scrolling through the whole tree, opening and closing a folder,
// opening a folder of 250,000 items, the page's memory, and for the lists (a search of 10,000
// rows, the 1,000 largest files) the answer to its rows, a key press and switching views. The
// waits are long: this is about measuring on a machine that may be busy with other builds, not
// about passing a deadline; the lists' figures are held to bounds many times their aims, so that
// only a list drawn whole again fails them.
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
  rowTexts,
  scanPath,
  scratchBase,
  select,
  shootBothSchemes,
  tempDir,
  writeSizedFile,
} from './support.js';

/** Waits in this file: the big trees take long on a loaded machine with a sanitized program. */
const PERF_WAIT_MS = 300000;

/** Items of the big folder: 250 pages of the tree's 1000 rows. */
const HUGE_ITEMS = 250000;

let fixtures;

before(() => {
  fixtures = tempDir('perf', scratchBase());
  const wide = {};
  for (let d = 0; d < 10; d += 1) {
    const folder = {};
    for (let i = 0; i < 1000; i += 1) folder[`f${i}.bin`] = 1 + ((i * 7919) % 100000);
    wide[`d${d}`] = folder;
  }
  makeTree(path.join(fixtures.dir, 'wide'), wide);
  const huge = path.join(fixtures.dir, 'huge', 'items');
  mkdirSync(huge, { recursive: true });
  for (let i = 0; i < HUGE_ITEMS; i += 1) writeSizedFile(path.join(huge, `i${i}`), (i * 104729) % 1000000);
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

function rowCount(page) {
  return page.evaluate(() => Number(document.querySelector('.tree')?.getAttribute('aria-rowcount') ?? 0) - 1);
}

/** Key events to the frame after the one that shows their effect, in ms, collected in the page. */
async function watchKeys(page) {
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
}

/** Presses each key in turn and returns the latency of each press. */
async function timeKeys(page, keys) {
  const before = await page.evaluate(() => window.__keyLatency.length);
  for (let i = 0; i < keys.length; i += 1) {
    await page.keyboard.press(keys[i]);
    const want = before + i + 1;
    await expectValue(page, 'latency sample', () => page.evaluate((n) => window.__keyLatency.length >= n, want), true, PERF_WAIT_MS);
  }
  return page.evaluate((from) => window.__keyLatency.slice(from), before);
}

function latencyText(samples) {
  return `median ${median(samples).toFixed(1)} ms, max ${Math.max(...samples).toFixed(1)} ms over ${samples.length} presses`;
}

/** A click to the frame after the one that shows its effect, in ms. */
async function timeClick(page, locator, until) {
  await page.evaluate(() => {
    window.__clickLatency = undefined;
    document.addEventListener(
      'click',
      (event) => {
        const start = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => (window.__clickLatency = performance.now() - start), 0));
      },
      { capture: true, once: true },
    );
  });
  await locator.click();
  await expectValue(page, 'after the click', until, true, PERF_WAIT_MS);
  await expectValue(page, 'click sample', () => page.evaluate(() => window.__clickLatency !== undefined), true, PERF_WAIT_MS);
  return page.evaluate(() => window.__clickLatency);
}

/** The page's JavaScript heap after a full collection, and its element count, by the DevTools protocol. */
async function memory(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return `JS heap ${(value('JSHeapUsedSize') / 2 ** 20).toFixed(1)} MB, ${value('Nodes')} DOM nodes`;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

/** Wheel steps over the tree body down to its end; frame intervals seen meanwhile. */
async function wheelThrough(page, stepPx, maxSteps) {
  const body = page.locator('.tree-body');
  const box = await body.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = [];
    window.__framesOn = true;
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__framesOn) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  let steps = 0;
  for (; steps < maxSteps; steps += 1) {
    await page.mouse.wheel(0, stepPx);
    const atEnd = await body.evaluate((b) => b.scrollTop + b.clientHeight >= b.scrollHeight - 1);
    if (atEnd) break;
  }
  await nextFrame(page);
  const frames = await page.evaluate(() => {
    window.__framesOn = false;
    return window.__frames;
  });
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const blank = await body.evaluate((b) => {
    // Whether the rows in view are drawn where the view stands now.
    const rows = [...b.querySelectorAll('.row')].map((r) => Number(r.getAttribute('aria-rowindex')));
    const first = Math.floor(b.scrollTop / 28) + 2;
    return !rows.includes(first);
  });
  return { steps: steps + 1, gaps, blank };
}

function frameText({ steps, gaps, blank }) {
  const slow = gaps.filter((g) => g > 1000 / 60 + 2).length;
  return (
    `${steps} wheel steps: frame interval median ${median(gaps).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms, ` +
    `${slow} of ${gaps.length} frames over 18.7 ms${blank ? ', the view was left empty' : ''}`
  );
}

test('a key press, a wheel scroll and a folder opened with 10,000 rows', async (t) => {
  const s = await openSession();
  try {
    const { page } = s;
    page.setDefaultTimeout(PERF_WAIT_MS);
    await scanPath(page, path.join(fixtures.dir, 'wide'));
    // From the last folder up, so that the next one to open is always at the top, in view.
    for (let d = 9; d >= 0; d -= 1) {
      await row(page, `d${d}`).locator('.twisty').click();
      await expectValue(page, `d${d} open`, () => rowCount(page), 11 + (10 - d) * 1000, PERF_WAIT_MS);
    }
    assert.equal(await rowCount(page), 10011);
    await select(page, 'd0');
    await watchKeys(page);
    const keys = [...Array(20).fill('ArrowDown'), 'PageDown', 'PageDown', 'PageUp', 'End', 'Home', ...Array(5).fill('ArrowDown')];
    report(t, `key press with 10,011 rows: ${latencyText(await timeKeys(page, keys))}`);
    report(t, `with 10,011 rows: ${await memory(page)}`);
    report(t, `wheel through 10,011 rows, ${frameText(await wheelThrough(page, 400, 2000))}`);
    // A folder with its page already loaded: closing and opening cost no answer.
    await page.locator('.tree-body').evaluate((body) => {
      body.scrollTop = 0;
    });
    await nextFrame(page);
    const d0 = row(page, 'd0');
    const collapse = await timeClick(page, d0.locator('.twisty'), async () => (await rowCount(page)) === 9011);
    const expand = await timeClick(page, d0.locator('.twisty'), async () => (await rowCount(page)) === 10011);
    report(t, `collapse of a folder of 1,000 items in 10,011 rows ${collapse.toFixed(1)} ms, expand again ${expand.toFixed(1)} ms`);
  } finally {
    await s.close();
  }
});

/** The frame after the last list answer of `view` showed its rows: ms from the answer, and the rows. */
async function lastListRows(page, view) {
  const probe = () =>
    page.evaluate((v) => {
      const entry = performance.getEntriesByName('list-rows').filter((e) => e.detail?.view === v).at(-1);
      return entry ? { ms: entry.duration, rows: entry.detail.rows } : null;
    }, view);
  await expectValue(page, `rows of ${view} timed`, async () => (await probe()) !== null, true, PERF_WAIT_MS);
  return probe();
}

test('lists of 10,000 and 1,000 rows: the answer to its rows, a key press, switching views', async (t) => {
  const s = await openSession();
  try {
    const { page } = s;
    page.setDefaultTimeout(PERF_WAIT_MS);
    await scanPath(page, path.join(fixtures.dir, 'wide'));
    const listCount = () => page.evaluate(() => Number(document.querySelector('.list')?.getAttribute('aria-rowcount') ?? 0) - 1);

    // The 1,000 largest files.
    await page.locator('.tree').focus();
    const largestAsked = page.waitForResponse('**/ipc/largest_files');
    await page.keyboard.press('2');
    const largestTiming = (await largestAsked).request().timing();
    await expectValue(page, 'largest files listed', listCount, 1000, PERF_WAIT_MS);
    const largest = await lastListRows(page, 'largest');
    report(t, `largest files (1,000 rows): answer ${(largestTiming.responseEnd - largestTiming.requestStart).toFixed(0)} ms, its rows on screen ${largest.ms.toFixed(1)} ms after it`);

    // A search of 10,000 rows.
    await page.keyboard.press('4');
    await page.fill('.search-form input[name="pattern"]', '*.bin');
    const asked = page.waitForResponse('**/ipc/search');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    const timing = (await asked).request().timing();
    await expectValue(page, 'search listed', listCount, 10000, PERF_WAIT_MS);
    const found = await lastListRows(page, 'search');
    assert.equal(found.rows, 10000);
    report(t, `search of 10,000 rows: native answer ${(timing.responseEnd - timing.requestStart).toFixed(0)} ms, its first rows on screen ${found.ms.toFixed(1)} ms after it`);
    assert.ok(found.ms < 1000, `a search's rows ${found.ms.toFixed(0)} ms after its answer (aim: 100 ms)`);
    const drawn = await page.locator('.list-body .list-row').count();
    assert.ok(drawn < 200, `${drawn} row elements drawn for 10,000 rows`);
    await page.locator('.list').focus();
    await page.keyboard.press('End');
    await shootBothSchemes(page, 'lists-search-10000-rows');
    await page.keyboard.press('Home');

    await page.locator('.list').focus();
    await watchKeys(page);
    const keys = [...Array(20).fill('ArrowDown'), 'PageDown', 'PageDown', 'End', 'PageUp', 'Home', ...Array(5).fill('ArrowDown')];
    const samples = await timeKeys(page, keys);
    report(t, `key press in a list of 10,000 rows: ${latencyText(samples)}`);
    assert.ok(median(samples) < 100, `key press median ${median(samples).toFixed(1)} ms (aim: 16 ms)`);
    report(t, `with a list of 10,000 rows: ${await memory(page)}`);

    // Switching views: the answers held show at once (asked again behind them).
    const tab = (view) => page.locator(`[role="tab"][data-view="${view}"]`);
    const shows = (view, n) => async () => (await page.locator(`.list-${view}`).count()) === 1 && (await listCount()) === n;
    const switches = {
      'search to the tree': await timeClick(page, tab('tree'), async () => (await page.locator('.tree').count()) === 1),
      'the tree to largest files': await timeClick(page, tab('largest'), shows('largest', 1000)),
      'largest files to search': await timeClick(page, tab('search'), shows('search', 10000)),
      'search to largest files': await timeClick(page, tab('largest'), shows('largest', 1000)),
    };
    report(t, `switching views: ${Object.entries(switches).map(([k, v]) => `${k} ${v.toFixed(1)} ms`).join(', ')}`);
    for (const [k, v] of Object.entries(switches)) assert.ok(v < 1000, `${k}: ${v.toFixed(0)} ms (aim: 100 ms)`);
  } finally {
    await s.close();
  }
});

test('opening a folder of 250,000 items, then every page of it', async (t) => {
  const s = await openSession();
  try {
    const { page } = s;
    page.setDefaultTimeout(PERF_WAIT_MS);
    const scanStart = Date.now();
    await scanPath(page, path.join(fixtures.dir, 'huge'));
    const scanMs = Date.now() - scanStart;
    const response = page.waitForResponse('**/ipc/children');
    const start = Date.now();
    await row(page, 'items').locator('.twisty').click();
    await expectValue(page, 'first page', () => rowCount(page), 1003, PERF_WAIT_MS);
    await nextFrame(page);
    const totalMs = Date.now() - start;
    const timing = (await response).request().timing();
    const answerMs = timing.responseEnd - timing.requestStart;
    assert.equal((await rowTexts(page)).at(-1), 'more: 249,000 smaller items');
    report(
      t,
      `250,000 items: first page on screen ${totalMs} ms after the click (children answer ${answerMs.toFixed(0)} ms); ` +
        `the scan itself ${scanMs} ms; ${await page.locator('.tree-body .row').count()} row elements drawn`,
    );

    // Every further page by End and Enter on the "more" row, as a user would, until none is left.
    const pagesStart = Date.now();
    const pageTimes = await page.evaluate(async () => {
      const tree = document.querySelector('.tree');
      const count = () => Number(tree.getAttribute('aria-rowcount'));
      const press = (key) => tree.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      const times = [];
      tree.focus();
      press('End');
      while (document.querySelector('.row-more.selected')) {
        const before = count();
        const t0 = performance.now();
        press('End');
        press('Enter');
        while (count() === before) await new Promise((resolve) => setTimeout(resolve, 2));
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        times.push(performance.now() - t0);
        press('End');
      }
      return times;
    });
    const rows = await rowCount(page);
    report(
      t,
      `opening all ${pageTimes.length} further pages (${rows.toLocaleString('en-US')} rows): ${Date.now() - pagesStart} ms, ` +
        `each from the key to its frame median ${median(pageTimes).toFixed(0)} ms, max ${Math.max(...pageTimes).toFixed(0)} ms`,
    );
    assert.equal(rows, 2 + HUGE_ITEMS);
    report(t, `with ${rows.toLocaleString('en-US')} rows: ${await memory(page)}`);

    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await nextFrame(page);
    await nextFrame(page);
    await watchKeys(page);
    const keys = [...Array(20).fill('ArrowDown'), 'PageDown', 'PageDown', 'End', 'PageUp', 'ArrowUp', 'Home', 'End', ...Array(5).fill('ArrowUp')];
    report(t, `key press with ${rows.toLocaleString('en-US')} rows: ${latencyText(await timeKeys(page, keys))}`);
    await page.keyboard.press('Home');
    report(t, `wheel through ${rows.toLocaleString('en-US')} rows, ${frameText(await wheelThrough(page, 4000, 400))}`);

    // Closing the folder drops its 250,000 rows; opening it again rebuilds them from the pages.
    await page.locator('.tree-body').evaluate((body) => {
      body.scrollTop = 0;
    });
    await nextFrame(page);
    const items = row(page, 'items');
    const collapse = await timeClick(page, items.locator('.twisty'), async () => (await rowCount(page)) === 2);
    const expand = await timeClick(page, items.locator('.twisty'), async () => (await rowCount(page)) === rows);
    report(t, `collapse of the folder of 250,000 items ${collapse.toFixed(1)} ms, expand again ${expand.toFixed(1)} ms`);

    // A delete among them: the rows change from the answer alone, every page stays.
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+Delete');
    await page.waitForSelector('#confirm-dialog[open]');
    const callsBefore = s.calls.length;
    const deleted = page.waitForResponse('**/ipc/delete_node');
    const deleteStart = Date.now();
    await page.click('#confirm-ok');
    await expectValue(page, 'rows after the delete', () => rowCount(page), rows - 1, PERF_WAIT_MS);
    await nextFrame(page);
    const deleteMs = Date.now() - deleteStart;
    const deleteTiming = (await deleted).request().timing();
    const asked = s.calls.slice(callsBefore).filter((c) => c.command === 'children').length;
    assert.equal(asked, 0, 'no page asked again after the delete');
    report(
      t,
      `delete of one row among ${rows.toLocaleString('en-US')}: the row gone ${deleteMs} ms after the confirm ` +
        `(delete answer ${(deleteTiming.responseEnd - deleteTiming.requestStart).toFixed(0)} ms), no page asked again`,
    );
  } finally {
    await s.close();
  }
});
