// Shared pieces of the end-to-end suite: private home folders for the program, fixture trees on
// disk, one "session" (program + page + request log), and waits that poll between frames.
import assert from 'node:assert/strict';
import { chownSync, closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync, statfsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { contrastProblems, launchBrowser, openPage, screenshot, startServer } from './harness.js';

/** Waits in this suite: generous, since the machine may be loaded and the program sanitized. */
export const WAIT_MS = 30000;

/** The program under test: QD_BINARY (set by CTest), else the debug build. */
export const BINARY =
  process.env.QD_BINARY || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/debug/quendrile');

/** A temporary folder, removed by the returned cleanup. `base` picks the file system. */
export function tempDir(prefix, base = os.tmpdir()) {
  const dir = mkdtempSync(path.join(base, `qd-e2e-${prefix}-`));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * Builds a tree under `dir`: a number is a file of that many bytes (sparse, so big sizes cost no
 * disk), an object is a folder with those entries.
 */
export function makeTree(dir, layout) {
  mkdirSync(dir, { recursive: true });
  for (const [name, value] of Object.entries(layout)) {
    const target = path.join(dir, name);
    if (typeof value === 'number') writeSizedFile(target, value);
    else makeTree(target, value);
  }
  return dir;
}

export function writeSizedFile(file, size) {
  const fd = openSync(file, 'w');
  try {
    if (size > 0) ftruncateSync(fd, size);
  } finally {
    closeSync(fd);
  }
}

/** Whether `dir` sits on a RAM file system (no recycle bin there). */
export function isTmpfs(dir) {
  try {
    const TMPFS_MAGIC = 0x01021994;
    return statfsSync(dir).type === TMPFS_MAGIC;
  } catch {
    return false;
  }
}

/**
 * Where big throw-away trees go: a RAM file system when /dev/shm is one (making and removing a
 * hundred thousand folders there takes a second, on a loaded disk it can take twenty), else the
 * temporary folder.
 */
export function scratchBase() {
  return isTmpfs('/dev/shm') ? '/dev/shm' : os.tmpdir();
}

let browserPromise;

/** One Chromium for the whole test file; closed by closeBrowser(). */
export function browser() {
  browserPromise ??= launchBrowser();
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = undefined;
}

/**
 * Starts the program in browser mode with its own HOME and XDG folders (trash, log, menu
 * entries stay there) and opens the page. `calls` records every command the page sent, with its
 * arguments, in order. `env` adds to the program's environment, `prefix` runs it through another
 * program (see startServer).
 */
export async function openSession({ folder, colorScheme = 'light', env = {}, prefix = [], owner } = {}) {
  const home = tempDir('home');
  const dirs = {
    HOME: path.join(home.dir, 'home'),
    XDG_DATA_HOME: path.join(home.dir, 'data'),
    XDG_STATE_HOME: path.join(home.dir, 'state'),
    XDG_CONFIG_HOME: path.join(home.dir, 'config'),
    XDG_CACHE_HOME: path.join(home.dir, 'cache'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
  // A program run as another user (`owner`: its uid) gets its home folders as its own.
  if (owner !== undefined) for (const dir of [home.dir, ...Object.values(dirs)]) chownSync(dir, owner, owner);
  const server = await startServer({ binary: BINARY, folder, env: { ...env, ...dirs }, timeoutMs: WAIT_MS, prefix });
  const { page, context, problems } = await openPage(await browser(), 'about:blank', { colorScheme });
  page.setDefaultTimeout(WAIT_MS);
  const calls = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (request.method() !== 'POST' || !url.pathname.startsWith('/ipc/')) return;
    let args = {};
    try {
      args = JSON.parse(request.postData() || '{}');
    } catch {
      // recorded without arguments
    }
    calls.push({ command: url.pathname.slice('/ipc/'.length), args });
  });
  // Start-up ends with the launch-folder question; tests start once it is answered.
  const booted = page.waitForResponse('**/ipc/take_launch_target');
  await page.goto(server.url);
  await booted;
  await page.waitForSelector('.drive-grid, .tree, .progress');

  return {
    page,
    server,
    dirs,
    calls,
    problems,
    /** The commands named `command` sent so far. */
    callsOf: (command) => calls.filter((call) => call.command === command),
    async close() {
      await context.close().catch(() => {});
      await server.stop();
      home.cleanup();
      const stderr = server.stderr();
      assert.doesNotMatch(stderr, /AddressSanitizer|runtime error:|LeakSanitizer/, `the program reported:\n${stderr}`);
      // A refused command answers 400 with its error text, which the browser logs as a failed
      // load; that is the transport working, not a page fault.
      const real = problems.filter((p) => !/the server responded with a status of 400/.test(p));
      assert.deepEqual(real, [], 'the page logged errors');
    },
  };
}

/** Resolves after the page drew its next frame. */
export function nextFrame(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

/**
 * Polls `probe` (an async function of nothing) once a frame until it returns a value deep-equal
 * to `expected`; fails with the last value seen after WAIT_MS.
 */
export async function expectValue(page, label, probe, expected, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    try {
      assert.deepEqual(last, expected);
      return;
    } catch {
      if (Date.now() > deadline) assert.deepEqual(last, expected, `${label} (after ${timeout} ms)`);
    }
    await nextFrame(page);
  }
}

/** Scans `folder` through the path box and waits for the tree with its first level. */
export async function scanPath(page, folder) {
  await page.fill('#path-input', folder);
  await page.press('#path-input', 'Enter');
  await page.waitForSelector('.tree .tree-body .row[data-id]');
  await expectValue(page, 'Scan button after the scan', () => page.textContent('#scan-btn'), 'Scan');
}

/** Name of the selected row, read through the tree's active descendant; "more: …" for a more row. */
export function selectedName(page) {
  return page.evaluate(() => {
    const tree = document.querySelector('.tree');
    const id = tree?.getAttribute('aria-activedescendant');
    const row = id ? document.getElementById(id) : null;
    if (!row) return null;
    if (!row.classList.contains('selected') || row.getAttribute('aria-selected') !== 'true') {
      return `row ${id} is the active descendant but not marked selected`;
    }
    if (row.classList.contains('row-more')) return `more: ${row.querySelector('.more-text')?.textContent ?? ''}`;
    return row.querySelector('.name')?.textContent ?? null;
  });
}

/**
 * Reads the rows drawn at each scroll offset of the tree body from the top to the bottom (the
 * tree draws only the rows in view) and gives their texts in row order. With `stopAt`, stops at
 * the offset that draws a row of that text and stays there; otherwise the offset is put back.
 */
async function walkDrawnRows(page, stopAt) {
  return page.evaluate(async (stop) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const body = document.querySelector('.tree-body');
    const texts = new Map();
    if (!body) return [];
    const read = () => {
      let found = false;
      for (const row of body.querySelectorAll('.row')) {
        const text = row.classList.contains('row-more')
          ? `more: ${row.querySelector('.more-text')?.textContent ?? ''}`
          : (row.querySelector('.name')?.textContent ?? '');
        texts.set(Number(row.getAttribute('aria-rowindex')), text);
        if (stop !== null && text === stop) found = true;
      }
      return found;
    };
    const start = body.scrollTop;
    if (!read() && body.scrollHeight > body.clientHeight) {
      let found = false;
      for (let top = 0; !found && top < body.scrollHeight; top += body.clientHeight) {
        body.scrollTop = top;
        await frame();
        found = read();
      }
      if (stop === null || !found) {
        body.scrollTop = start;
        await frame();
      }
    }
    return [...texts.entries()].sort((a, b) => a[0] - b[0]).map((entry) => entry[1]);
  }, stopAt);
}

/** Row names of the whole tree in screen order, drawn or not; "more" rows read "more: …". */
export function rowTexts(page) {
  return walkDrawnRows(page, null);
}

/** Scrolls the tree until the row named `name` ("more: …" for a more row) is drawn, and into view. */
export async function scrollToRow(page, name) {
  await walkDrawnRows(page, name);
  const more = /^more: (.*)$/.exec(name);
  const target = more ? page.locator('.tree-body .row-more').filter({ hasText: more[1] }) : row(page, name);
  await target.scrollIntoViewIfNeeded();
}

/** The row element of the node named `name` (exact match), among the rows drawn. */
export function row(page, name) {
  return page.locator('.tree-body .row[data-id]').filter({
    has: page.locator('.name').getByText(name, { exact: true }),
  });
}

/** Selects a row by clicking its name, which also gives the tree the focus. */
export async function select(page, name) {
  // A second click on the same row soon after the first would count as a double-click, which
  // opens or reveals: click only when the click changes something.
  if ((await selectedName(page)) === name && (await focusIsOnTree(page))) return;
  if ((await row(page, name).count()) === 0) await scrollToRow(page, name);
  await row(page, name).locator('.name').click();
  await expectValue(page, `selection after clicking ${name}`, () => selectedName(page), name);
}

export function focusIsOnTree(page) {
  return page.evaluate(() => document.activeElement?.classList.contains('tree') ?? false);
}

export function noticeTexts(page) {
  return page.$$eval('#toasts .toast', (items) =>
    items.map((item) => `${item.classList.contains('toast-error') ? 'error' : 'ok'}: ${item.textContent}`),
  );
}

/** Waits until a notice with exactly this kind and text is on screen. */
export async function expectNotice(page, kind, text) {
  await expectValue(
    page,
    `notice "${text}"`,
    async () => (await noticeTexts(page)).includes(`${kind}: ${text}`),
    true,
  ).catch(async (error) => {
    throw new Error(`${error.message}\nnotices on screen: ${JSON.stringify(await noticeTexts(page))}`);
  });
}

/**
 * Shots in the light and the dark palette (the page switches live with the system setting), each
 * checked for text below WCAG 2.1 AA contrast.
 */
export async function shootBothSchemes(page, name) {
  const problems = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await nextFrame(page);
    await screenshot(page, `${name}-${scheme}`);
    for (const problem of await contrastProblems(page)) problems.push(`${scheme}: ${problem}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(problems, [], `${name}: text below WCAG 2.1 AA contrast`);
}

/**
 * Holds every request for one command until release() is called, so a test can look at the page
 * while the native side's answer is outstanding.
 */
export async function holdCommand(page, command, { when = () => true } = {}) {
  let release;
  let isReleased = false;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  let arrived;
  const held = new Promise((resolve) => {
    arrived = resolve;
  });
  // The route stays installed after release and lets everything through: removing it while a
  // held request is being continued races Playwright's own fallback.
  await page.route(`**/ipc/${command}`, async (route) => {
    let args = {};
    try {
      args = JSON.parse(route.request().postData() || '{}');
    } catch {
      // not ours to judge
    }
    if (!isReleased && when(args)) {
      arrived();
      await released;
    }
    await route.continue().catch(() => {}); // the page may be gone by now
  });
  return {
    held,
    release() {
      isReleased = true;
      release();
    },
  };
}
