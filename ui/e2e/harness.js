// Helpers for driving the real program in browser mode with Debian's Chromium through
// playwright-core. No browser is ever downloaded: the executable is /usr/bin/chromium unless
// QD_CHROMIUM names another one.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

/** Where screenshots go: QD_SCREENSHOT_DIR, else ui/e2e/screenshots (not committed). */
export const SCREENSHOT_DIR = process.env.QD_SCREENSHOT_DIR || path.join(here, 'screenshots');

export const VIEWPORT = { width: 1100, height: 740 };

/**
 * Starts `quendrile --serve --port 0 [folder]` and resolves once it printed its address.
 * The returned stop() ends that one process (SIGTERM, then SIGKILL after a grace period); with a
 * `prefix`, that program must replace itself with the binary (as setpriv does).
 */
export function startServer({ binary, folder, env = {}, timeoutMs = 15000, prefix = [] }) {
  const args = ['--serve', '--port', '0'];
  if (folder) args.push(folder);
  // `prefix`: a program that runs the binary (as another user, say), with its own arguments.
  const [program, ...rest] = [...prefix, binary, ...args];
  const child = spawn(program, rest, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no address from ${binary} within ${timeoutMs} ms; stderr: ${stderr}`));
    }, timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${binary} exited with ${code} before printing its address; stderr: ${stderr}`));
    });
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const newline = stdout.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const url = stdout.slice(0, newline).trim();
      const origin = new URL(url).origin;
      const token = /#token=([0-9a-f]+)/.exec(url)?.[1] ?? '';
      resolve({
        url,
        origin,
        token,
        process: child,
        stderr: () => stderr,
        stop: () => stopProcess(child),
      });
    });
  });
}

function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', (code) => {
      clearTimeout(kill);
      resolve(code);
    });
    child.kill('SIGTERM');
  });
}

/**
 * Debian's Chromium, headless. playwright-core adds --headless itself and gives every launch a
 * fresh temporary --user-data-dir, removed again on close; it is named here as well so the
 * command line says what runs.
 */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QD_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * A page at the window's size, with every uncaught page error and console error collected in
 * `problems` so a test can assert there were none.
 */
export async function openPage(browser, url, { colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, colorScheme });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  await page.goto(url);
  return { page, context, problems };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// --- reading the page ----------------------------------------------------------------------

/** The node row whose name cell reads exactly `name`. */
export function rowByName(page, name) {
  return page.locator('.tree-body .row[data-id]').filter({
    has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
  });
}

/** The id of the selected node (from the tree's active descendant), or undefined. */
export async function selectedId(page) {
  const active = await page.locator('.tree').getAttribute('aria-activedescendant');
  return active ? Number(active.slice('row-'.length)) : undefined;
}

/** Row names (or "more: N smaller items") in screen order. */
export function visibleRowTexts(page) {
  return page.$$eval('.tree-body .row', (rows) =>
    rows.map((row) =>
      row.classList.contains('row-more')
        ? `more: ${row.querySelector('.more-text')?.textContent ?? ''}`
        : (row.querySelector('.name')?.textContent ?? ''),
    ),
  );
}

/** Texts of the notices on screen, each as { kind, text }. */
export function notices(page) {
  return page.$$eval('#toasts .toast', (items) =>
    items.map((item) => ({ kind: item.classList.contains('toast-error') ? 'error' : 'ok', text: item.textContent })),
  );
}

let axeSource;

/**
 * Text on the page that falls short of WCAG 2.1 AA contrast (4.5:1, 3:1 for large text), as
 * found by axe-core's colour-contrast rule: one line per element, empty when all text passes.
 * axe-core's source is evaluated in the page the first time (through the DevTools protocol, so
 * the page's content policy does not stand in its way).
 */
export async function contrastProblems(page) {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'rule', values: ['color-contrast'] },
      resultTypes: ['violations'],
    });
    return result.violations.flatMap((violation) =>
      violation.nodes.map((node) => `${node.target.join(' ')}: ${node.any.map((check) => check.message).join('; ')}`),
    );
  });
}

/**
 * Rules of axe-core that the page breaks at the given impacts (default: serious and critical),
 * and the rules named in `rules` at any impact, one line per element: empty when the page passes
 * them all. Evaluated like contrastProblems.
 */
export async function axeProblems(page, impacts = ['serious', 'critical'], rules = []) {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async ([wanted, named]) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((violation) => wanted.includes(violation.impact) || named.includes(violation.id))
      .flatMap((violation) =>
        violation.nodes.map((node) => `${violation.id} (${violation.impact}) at ${node.target.join(' ')}: ${node.failureSummary ?? ''}`),
      );
  }, [impacts, rules]);
}

/** Waits until no scan is under way and the main area shows its result. */
export async function waitIdle(page) {
  await page.waitForFunction(() => !document.querySelector('.progress') && document.getElementById('scan-btn').textContent === 'Scan');
}
