// The size tree's page on a big tree (make bench): scans a folder with the release program in
// browser mode, opens every folder and every further page of it as a user would with the keys
// (Right on a closed folder, Enter on a "smaller items" row, PageDown to the next rows), then
// measures with all rows open: key press to the next painted frame, a wheel scroll, closing and
// opening a folder, and the page's memory. Prints "# perf:" lines like the e2e run's.
//
// Usage: node bench/tree_page.mjs --binary build/release/quendrile --tree bench/data/realistic
//        node bench/tree_page.mjs --binary build/release/quendrile --flat 1000000 [--dir /tmp]
// --flat makes one folder of that many empty files in a temporary folder (removed at the end):
// its rows open with End and Enter alone, page after page, which is far quicker than walking
// a tree of many folders.
import { closeSync, mkdtempSync, mkdirSync, openSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser, openPage, startServer } from '../ui/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string' },
    tree: { type: 'string' },
    flat: { type: 'string' },
    dir: { type: 'string', default: os.tmpdir() },
    keys: { type: 'string', default: '3' }, // rounds of the key sequence
  },
});
if (!opts.binary || !(opts.tree || opts.flat)) {
  console.error('usage: node bench/tree_page.mjs --binary PROGRAM (--tree FOLDER | --flat COUNT [--dir DIR])');
  process.exit(2);
}

/** Everything here may take long on a busy machine: one wait for all of it. */
const WAIT_MS = 30 * 60 * 1000;

function perf(text) {
  console.log(`# perf: ${text}`);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function rowCount(page) {
  return page.evaluate(() => Number(document.querySelector('.tree')?.getAttribute('aria-rowcount') ?? 0) - 1);
}

/** Waits for `probe(arg)`, evaluated in the page (a function: the page allows no eval). */
async function until(page, probe, arg) {
  await page.waitForFunction(probe, arg, { timeout: WAIT_MS, polling: 'raf' });
}

/** The page's JavaScript heap after a full collection, and its element count. */
async function memory(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { heap: value('JSHeapUsedSize'), nodes: value('Nodes') };
  } finally {
    await cdp.detach().catch(() => {});
  }
}

/**
 * Opens every folder and every page from the top down, as a user who reads the tree would: a
 * closed folder in view is clicked and opened with Right, a "smaller items" row with Enter, and
 * PageDown brings the next rows into view. The events are sent in the page (the browser's input
 * path would take hours for a million rows). Returns what it did.
 */
function openEverything(page) {
  return page.evaluate(async () => {
    const tree = document.querySelector('.tree');
    const press = (key) => tree.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    const click = (row) => row.querySelector('.name, .more-text').dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    const count = () => Number(tree.getAttribute('aria-rowcount')) - 1;
    const indexOf = (row) => Number(row.getAttribute('aria-rowindex')) - 2;
    const selected = () => document.getElementById(tree.getAttribute('aria-activedescendant'));
    // A yield without the clamp of nested timers: the answers come from the network meanwhile.
    const channel = new MessageChannel();
    const waiters = [];
    channel.port1.onmessage = () => waiters.shift()?.();
    const yieldNow = () =>
      new Promise((resolve) => {
        waiters.push(resolve);
        channel.port2.postMessage(0);
      });
    const wanted = (row) => row.classList.contains('row-more') || row.getAttribute('aria-expanded') === 'false';
    let folders = 0;
    let pages = 0;
    let checked = -1; // every row up to this index is open, or needs no opening
    tree.focus();
    press('Home');
    const t0 = performance.now();
    for (;;) {
      // The first row after those done that wants opening, among the rows drawn.
      let next = null;
      let last = checked;
      for (const drawn of document.querySelectorAll('.tree-body .row')) {
        const i = indexOf(drawn);
        if (i <= checked) continue;
        if (wanted(drawn) && (!next || i < indexOf(next))) next = drawn;
        if (i > last) last = i;
      }
      if (!next) {
        if (Math.floor(last / 100000) > Math.floor(checked / 100000)) {
          console.log(`qd-bench: ${last} rows done, ${folders} folders and ${pages} pages opened, ${Math.round(performance.now() - t0)} ms`);
        }
        checked = last;
        if (checked >= count() - 1) break;
        press('PageDown');
        continue;
      }
      if (next !== selected()) {
        checked = indexOf(next) - 1;
        click(next);
        continue;
      }
      const at = indexOf(next);
      const id = next.id;
      if (next.classList.contains('row-more')) {
        press('Enter');
        // The new rows take its place and the selection; a new "more" row follows them.
        while (document.getElementById(tree.getAttribute('aria-activedescendant'))?.classList.contains('row-more')) await yieldNow();
        pages += 1;
        checked = at - 1;
      } else {
        press('ArrowRight');
        for (;;) {
          const now = document.getElementById(id);
          if (!now || (now.getAttribute('aria-expanded') !== 'false' && !now.classList.contains('loading'))) break;
          await yieldNow();
        }
        folders += 1;
        checked = at;
      }
    }
    return { folders, pages, ms: performance.now() - t0 };
  });
}

/** Opens every page of a one-folder tree: End, then Enter on the "more" row, until none is left. */
function openPages(page) {
  return page.evaluate(async () => {
    const tree = document.querySelector('.tree');
    const press = (key) => tree.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    const count = () => Number(tree.getAttribute('aria-rowcount'));
    const channel = new MessageChannel();
    const waiters = [];
    channel.port1.onmessage = () => waiters.shift()?.();
    const yieldNow = () =>
      new Promise((resolve) => {
        waiters.push(resolve);
        channel.port2.postMessage(0);
      });
    let pages = 0;
    tree.focus();
    const t0 = performance.now();
    press('End');
    while (document.querySelector('.row-more.selected')) {
      const before = count();
      press('Enter');
      while (count() === before) await yieldNow();
      pages += 1;
      if (pages % 100 === 0) console.log(`qd-bench: ${count() - 2} rows, ${pages} pages opened, ${Math.round(performance.now() - t0)} ms`);
      press('End');
    }
    return { folders: 0, pages, ms: performance.now() - t0 };
  });
}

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

async function timeKeys(page, keys) {
  const before = await page.evaluate(() => window.__keyLatency.length);
  for (let i = 0; i < keys.length; i += 1) {
    await page.keyboard.press(keys[i]);
    await until(page, (n) => window.__keyLatency.length >= n, before + i + 1);
  }
  return page.evaluate((from) => window.__keyLatency.slice(from), before);
}

async function timeClick(page, selector, probe, arg) {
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
  await page.locator(selector).click();
  await until(page, probe, arg);
  await until(page, () => window.__clickLatency !== undefined);
  return page.evaluate(() => window.__clickLatency);
}

async function wheel(page, stepPx, steps) {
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
  for (let i = 0; i < steps; i += 1) await page.mouse.wheel(0, stepPx);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  const frames = await page.evaluate(() => {
    window.__framesOn = false;
    return window.__frames;
  });
  return frames.slice(1).map((t, i) => t - frames[i]);
}

let flatDir;
if (opts.flat) {
  const count = Number(opts.flat);
  flatDir = mkdtempSync(path.join(opts.dir, 'qd-tree-bench-flat-'));
  const t0 = Date.now();
  for (let i = 0; i < count; i += 1) closeSync(openSync(path.join(flatDir, `f${i}`), 'w'));
  perf(`made ${count.toLocaleString('en-US')} empty files in one folder in ${Date.now() - t0} ms`);
}
const treeDir = flatDir ?? path.resolve(opts.tree);

const home = mkdtempSync(path.join(os.tmpdir(), 'qd-tree-bench-'));
const env = {};
for (const [name, dir] of Object.entries({ HOME: 'home', XDG_DATA_HOME: 'data', XDG_STATE_HOME: 'state', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache' })) {
  env[name] = path.join(home, dir);
  mkdirSync(env[name], { recursive: true });
}
const server = await startServer({ binary: opts.binary, env, timeoutMs: 60000 });
const browser = await launchBrowser();
let failed = false;
try {
  const { page, problems } = await openPage(browser, 'about:blank');
  page.setDefaultTimeout(WAIT_MS);
  const booted = page.waitForResponse('**/ipc/take_launch_target');
  await page.goto(server.url);
  await booted;
  await page.waitForSelector('.drive-grid, .tree');

  const scanStart = Date.now();
  await page.fill('#path-input', treeDir);
  await page.press('#path-input', 'Enter');
  await page.waitForSelector('.tree .tree-body .row[data-id]');
  await until(page, () => document.getElementById('scan-btn').textContent === 'Scan');
  const scanMs = Date.now() - scanStart;

  page.on('console', (message) => {
    if (message.text().startsWith('qd-bench: ')) console.error(message.text().slice('qd-bench: '.length));
  });
  const opened = flatDir ? await openPages(page) : await openEverything(page);
  const rows = await rowCount(page);
  perf(
    `${flatDir ? 'one folder' : path.basename(treeDir)}: scan ${scanMs} ms; every folder (${opened.folders.toLocaleString('en-US')}) and further page ` +
      `(${opened.pages.toLocaleString('en-US')}) opened by the keys in ${(opened.ms / 1000).toFixed(1)} s: ` +
      `${rows.toLocaleString('en-US')} rows`,
  );
  const mem = await memory(page);
  perf(
    `with ${rows.toLocaleString('en-US')} rows: JS heap ${(mem.heap / 2 ** 20).toFixed(1)} MB ` +
      `(${(mem.heap / rows).toFixed(0)} bytes per row), ${mem.nodes} DOM nodes`,
  );

  // Key presses through the browser's own input path, from the top and from the far end.
  await page.keyboard.press('Home');
  await watchKeys(page);
  const round = [...Array(20).fill('ArrowDown'), 'PageDown', 'PageDown', 'End', 'PageUp', 'ArrowUp', 'Home', 'End', ...Array(5).fill('ArrowUp'), 'Home'];
  const samples = [];
  for (let r = 0; r < Number(opts.keys); r += 1) samples.push(...(await timeKeys(page, round)));
  perf(
    `key press with ${rows.toLocaleString('en-US')} rows: median ${median(samples).toFixed(1)} ms, ` +
      `max ${Math.max(...samples).toFixed(1)} ms over ${samples.length} presses`,
  );

  const gaps = await wheel(page, 4000, 300);
  const slow = gaps.filter((g) => g > 1000 / 60 + 2).length;
  perf(
    `300 wheel steps of 4000 px over ${rows.toLocaleString('en-US')} rows: frame interval median ${median(gaps).toFixed(1)} ms, ` +
      `max ${Math.max(...gaps).toFixed(1)} ms, ${slow} of ${gaps.length} frames over 18.7 ms`,
  );

  // The deepest open folder in view at the top (one that holds files only, as a rule): collapse
  // it and expand it again.
  await page.keyboard.press('Home');
  await page.evaluate(() => {
    document.querySelector('.tree-body').scrollTop = 0;
  });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  const target = await page.evaluate(() => {
    const open = [...document.querySelectorAll('.tree-body .row[aria-expanded="true"]')];
    open.sort((x, y) => Number(y.getAttribute('aria-level')) - Number(x.getAttribute('aria-level')));
    return open.length ? open[0].id : null;
  });
  if (target) {
    const twisty = `#${target} .twisty`;
    const collapse = await timeClick(page, twisty, (id) => document.getElementById(id).getAttribute('aria-expanded') === 'false', target);
    const fewer = await rowCount(page);
    const expand = await timeClick(
      page,
      twisty,
      (n) => Number(document.querySelector('.tree').getAttribute('aria-rowcount')) - 1 === n,
      rows,
    );
    perf(
      `collapse of a folder of ${(rows - fewer).toLocaleString('en-US')} open rows among ${rows.toLocaleString('en-US')} ` +
        `${collapse.toFixed(1)} ms, expand again ${expand.toFixed(1)} ms`,
    );
  }
  if (problems.length) {
    failed = true;
    console.error(`the page logged errors:\n${problems.join('\n')}`);
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await browser.close();
  await server.stop();
  // The program's log may still be closing as it ends: remove its home again a moment later.
  rmSync(home, { recursive: true, force: true });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  rmSync(home, { recursive: true, force: true });
  if (flatDir) rmSync(flatDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
