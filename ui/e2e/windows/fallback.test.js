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

      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
    // With its page gone, the program ends on its own, as it would with its window closed.
    const code = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 45000))]);
    assert.equal(code, 0, output);
  });
});
