// The Windows program under Wine, where no web view runtime exists: it starts the way a user's
// double-click does (no --serve), falls back to browser mode and hands the page's address to its
// opener, here a file instead of a browser. Chromium then drives the real page against the real
// Windows build: start-up, the scan of the launch folder, the tree. Runs only when
// QD_WINDOWS_EXE names the program (tests/windows/e2e_wine.sh sets it up).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshot } from '../harness.js';
import { makeTree, tempDir } from '../support.js';

const EXE = process.env.QD_WINDOWS_EXE;
const WAIT_MS = 60000;
const KB = 1024;

function windowsPath(unixPath) {
  return execFileSync('winepath', ['-w', unixPath], { encoding: 'utf8' }).trim();
}

async function waitFor(probe, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('the Windows program in the browser it falls back to', { skip: !EXE && 'QD_WINDOWS_EXE is not set' }, () => {
  let fixtures;
  let child;
  let exited;
  let output = '';
  let browser;

  before(async () => {
    fixtures = tempDir('wine');
    makeTree(path.join(fixtures.dir, 'photos'), {
      alpha: { 'a1.bin': 300 * KB, 'a2.bin': 200 * KB, sub: { 's1.bin': 50 * KB } },
      beta: { 'b1.bin': 250 * KB },
      'z.bin': 100 * KB,
    });
    const urlFile = path.join(fixtures.dir, 'address.txt');
    child = spawn('wine', [EXE, windowsPath(path.join(fixtures.dir, 'photos'))], {
      // No display: the program cannot ask in its dialog and goes to the browser at once (the
      // dialog's own test presses its buttons under a display of its own).
      env: { ...process.env, DISPLAY: '', WINEDEBUG: '-all', QUENDRILE_BROWSER_URL_FILE: windowsPath(urlFile) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const url = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 'the address file');
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32}$/);
    browser = await launchBrowser();
    globalThis.__wineUrl = url;
  });

  after(async () => {
    await browser?.close();
    if (child && child.exitCode === null) child.kill('SIGKILL');
    fixtures?.cleanup();
  });

  test('start-up scans the launch folder and shows its tree; the program ends when the page is gone', async () => {
    const { page, context, problems } = await openPage(browser, globalThis.__wineUrl);
    try {
      await page.waitForFunction(() => document.title === 'Quendrile 0.2.0', null, { timeout: WAIT_MS });
      assert.match(await page.textContent('#about'), /^Quendrile v0\.2\.0 · .+/);
      // One line says why the page is in the browser, and stays.
      assert.match(
        await page.textContent('#toasts .startup-notice'),
        /^Quendrile runs in your browser because its window needs the WebView2 runtime/,
      );
      // The launch folder is scanned at once: the tree with the root open, largest first.
      await page.waitForSelector('.tree-body .row[data-id]', { timeout: WAIT_MS });
      await page.waitForFunction(
        () => [...document.querySelectorAll('.tree-body .row .name')].some((n) => n.textContent === 'alpha'),
        null,
        { timeout: WAIT_MS },
      );
      const names = await page.locator('.tree-body .row .name').allTextContents();
      assert.deepEqual(names.slice(1, 4), ['alpha', 'beta', 'z.bin'], names.join(', '));
      // Windows words: a drive path in the hint, Explorer on the reveal button.
      assert.equal(await page.getAttribute('#path-input', 'placeholder'), 'C:\\ or a folder path');
      await screenshot(page, 'wine-tree');

      // Opening a folder asks the native side for its children.
      await page.locator('.tree-body .row', { hasText: 'alpha' }).first().click();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(
        () => [...document.querySelectorAll('.tree-body .row .name')].some((n) => n.textContent === 'a1.bin'),
        null,
        { timeout: WAIT_MS },
      );
      await screenshot(page, 'wine-tree-open');

      assert.equal(await page.textContent('#reveal-btn'), 'Open in Explorer');

      // The folder is on Wine's Z: drive, whose raw volume this process may not open: the
      // walk stood in for the drive's file table, and the page says how to get the faster scan.
      assert.equal(
        await page.textContent('#elevate-text'),
        'Faster scans of whole drives are available when Quendrile runs as administrator.',
      );
      assert.equal(await page.isVisible('#elevate-btn'), true);
      // A page opened again shows the scan the program holds, and the notice with it.
      await page.reload();
      await page.waitForSelector('.tree-body .row[data-id]', { timeout: WAIT_MS });
      await page.waitForSelector('#elevate-btn:visible', { timeout: WAIT_MS });

      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
    // With its page gone, the program ends on its own, as it would with its window closed.
    const code = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 45000))]);
    assert.equal(code, 0, output);
  });
});

// The notice's button: the program starts again elevated on the scanned folder and this copy
// ends once the new one runs; the new copy holds the single-instance name and serves the page
// (Wine starts it as it starts any program).
describe('restarting as administrator', { skip: !EXE && 'QD_WINDOWS_EXE is not set' }, () => {
  let fixtures;
  let child;
  let browser;

  before(async () => {
    fixtures = tempDir('wine-restart');
    makeTree(path.join(fixtures.dir, 'music'), { 'song.bin': 120 * KB, album: { 't1.bin': 60 * KB } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (child && child.exitCode === null) child.kill('SIGKILL');
    fixtures?.cleanup();
  });

  test('the button hands the folder to an elevated copy, which takes over', async () => {
    const urlFile = path.join(fixtures.dir, 'address.txt');
    const env = { ...process.env, DISPLAY: '', WINEDEBUG: '-all', QUENDRILE_BROWSER_URL_FILE: windowsPath(urlFile) };
    child = spawn('wine', [EXE, windowsPath(path.join(fixtures.dir, 'music'))], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const first = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 'the address file');
    rmSync(urlFile);

    const { page, context, problems } = await openPage(browser, first);
    try {
      await page.waitForSelector('#elevate-btn:visible', { timeout: WAIT_MS });
      await page.click('#elevate-btn');
      // This copy ends once the new one exists.
      const code = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 45000))]);
      assert.equal(code, 0, output);
      // The page's requests to the copy that ended meet a server going away.
      assert.deepEqual(problems.filter((p) => !/503|Failed to fetch|ERR_CONNECTION/i.test(p)), []);
    } finally {
      await context.close();
    }

    // The new copy became the running one (it did not hand its folder back to the old one and
    // end): it serves a page of its own, on the same folder.
    const second = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 'the new copy\'s address');
    assert.notEqual(second, first);
    const next = await openPage(browser, second);
    try {
      await next.page.waitForFunction(
        () => [...document.querySelectorAll('.tree-body .row .name')].some((n) => n.textContent === 'album'),
        null,
        { timeout: WAIT_MS },
      );
      assert.match(await next.page.inputValue('#path-input'), /music$/);
      await screenshot(next.page, 'wine-restarted');
    } finally {
      // With its page gone the new copy ends on its own.
      await next.context.close();
    }
  });
});
