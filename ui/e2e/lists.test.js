// The list views beside the tree against the real program: largest files, file types and the
// search, each with an item action taken from its rows, "Show in tree", and both palettes.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  focusIsOnTree,
  makeTree,
  openSession,
  scanPath,
  selectedName,
  shootBothSchemes,
  tempDir,
} from './support.js';

const KB = 1024;

function listTree() {
  return {
    media: { 'film.MKV': 900 * KB, 'song.mp3': 300 * KB, deep: { 'clip.mkv': 700 * KB } },
    logs: { 'app.log': 500 * KB, 'old.log': 200 * KB, 'readme': 50 * KB },
    'notes.txt': 100 * KB,
    '.profile': 10 * KB,
  };
}

after(closeBrowser);

function listNames(page) {
  return page.$$eval('.list-body .list-row .name', (cells) => cells.map((c) => c.textContent));
}

function listCaption(page) {
  return page.textContent('.list-caption');
}

async function waitList(page, names) {
  await expectValue(page, 'list rows', () => listNames(page), names);
}

test('largest files, file types and search list the tree and act like its rows', async () => {
  const dir = tempDir('lists');
  makeTree(dir.dir, listTree());
  const s = await openSession();
  try {
    const { page } = s;
    await scanPath(page, dir.dir);
    assert.equal(await page.isVisible('#view-tabs'), true, 'the switch shows with a tree');

    // Largest files, by its key, about the whole scanned folder (the root is selected).
    await page.keyboard.press('2');
    await waitList(page, ['film.MKV', 'clip.mkv', 'app.log', 'song.mp3', 'old.log', 'notes.txt', 'readme', '.profile']);
    assert.match(await listCaption(page), /^The 8 largest files below /);
    assert.equal(await page.getAttribute('[role="tab"][data-view="largest"]', 'aria-selected'), 'true');
    const clip = page.locator('.list-row', { hasText: 'clip.mkv' });
    assert.equal(await clip.locator('.folder-cell').textContent(), path.join(dir.dir, 'media', 'deep'));
    await shootBothSchemes(page, 'lists-largest');

    // Delete from the list: the same confirmation and notice, the list follows.
    await clip.locator('.name').click();
    await page.keyboard.press('Delete');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.equal(await page.textContent('#confirm-title'), 'Move this file to the Trash?');
    await page.click('#confirm-ok');
    await expectNotice(page, 'ok', 'clip.mkv moved to the Trash — 700 KB freed.');
    await waitList(page, ['film.MKV', 'app.log', 'song.mp3', 'old.log', 'notes.txt', 'readme', '.profile']);
    assert.equal(existsSync(path.join(dir.dir, 'media', 'deep', 'clip.mkv')), false);
    assert.deepEqual(readdirSync(path.join(s.dirs.XDG_DATA_HOME, 'Trash', 'files')), ['clip.mkv']);
    assert.match(await page.textContent('#status'), / — 2.01 MB in 7 files and 3 folders · .+ on disk/, 'the totals follow');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('list')), true);

    // File types: by extension, lower-cased, files without one together.
    await page.click('[role="tab"][data-view="types"]');
    await waitList(page, ['.mkv', '.log', '.mp3', '.txt', '(no extension)']);
    const noExt = page.locator('.list-row', { hasText: '(no extension)' });
    assert.equal(await noExt.locator('.cell.num').last().textContent(), '2');
    // Each type leads with its treemap group, in the treemap's colour of the scheme in use.
    const groupOf = (ext) => page.locator('.list-row', { has: page.locator('.name', { hasText: new RegExp(`^\\${ext}$`) }) }).locator('.group-cell');
    for (const [ext, label] of [['.mkv', 'Video'], ['.log', 'Documents'], ['.mp3', 'Audio']]) assert.equal(await groupOf(ext).textContent(), label, ext);
    assert.equal(await noExt.locator('.group-cell').textContent(), 'Other');
    const swatch = () => groupOf('.mkv').locator('.swatch').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(await swatch(), 'rgb(227, 93, 98)');
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await swatch(), 'rgb(201, 73, 79)');
    await page.emulateMedia({ colorScheme: 'light' });
    await shootBothSchemes(page, 'lists-types');

    // Picking a type searches for its files.
    await page.locator('.list-row', { hasText: '.log' }).locator('.name').dblclick();
    await waitList(page, ['app.log', 'old.log']);
    assert.equal(await page.inputValue('.search-form input[name="pattern"]'), '*.log');

    // Search: a pattern with ? and a minimum size; folders are found too.
    await page.fill('.search-form input[name="pattern"]', 'M?DIA');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await waitList(page, ['media']);
    await page.fill('.search-form input[name="pattern"]', '*');
    await page.fill('.search-form input[name="minSize"]', '400');
    await page.selectOption('.search-form select[name="unit"]', 'KB');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await waitList(page, ['media', 'film.MKV', 'logs', 'app.log']);
    assert.match(await listCaption(page), /^4 items found below /);
    await shootBothSchemes(page, 'lists-search');

    // Rename from a search row, through the item menu: the list shows the new name.
    await page.locator('.list-row', { hasText: 'app.log' }).locator('.name').click({ button: 'right' });
    await page.waitForSelector('#item-menu:not([hidden])');
    await page.click('#item-menu button[data-action="rename"]');
    await page.waitForSelector('#rename-dialog[open]');
    await page.fill('#rename-input', 'server.log');
    await page.press('#rename-input', 'Enter');
    await expectNotice(page, 'ok', 'Renamed to server.log.');
    await waitList(page, ['media', 'film.MKV', 'logs', 'server.log']);
    assert.equal(existsSync(path.join(dir.dir, 'logs', 'server.log')), true);

    // Show in tree: the tree, its folders open down to the item, the item selected.
    await page.locator('.list-row', { hasText: 'server.log' }).locator('.show-in-tree').click();
    await expectValue(page, 'selection in the tree', () => selectedName(page), 'server.log');
    assert.equal(await focusIsOnTree(page), true);
    assert.equal(await page.getAttribute('[role="tab"][data-view="tree"]', 'aria-selected'), 'true');
    await shootBothSchemes(page, 'lists-shown-in-tree');

    // A bad pattern gets the native side's sentence.
    await page.keyboard.press('4');
    await page.fill('.search-form input[name="pattern"]', 'x'.repeat(1001));
    await page.fill('.search-form input[name="minSize"]', '');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await expectValue(page, 'caption', () => listCaption(page), 'The search pattern is too long: at most 1000 characters.');
    const searches = s.callsOf('search').map((c) => c.args.pattern.length);
    assert.ok(searches.includes(1001));
  } finally {
    await s.close();
    dir.cleanup();
  }
});

test('a query overtaken by a newer one shows nothing of its answer', async () => {
  const dir = tempDir('overtaken');
  makeTree(dir.dir, listTree());
  const s = await openSession();
  try {
    const { page } = s;
    // The first answer of each query says it was overtaken, as the native side does when a
    // newer query or a change of the tree came first; later ones pass.
    const overtaken = new Set();
    for (const command of ['search', 'type_totals', 'largest_files', 'treemap']) {
      await page.route(`**/ipc/${command}`, async (route) => {
        if (overtaken.has(command)) return route.continue();
        overtaken.add(command);
        return route.fulfill({ status: 400, contentType: 'application/json', body: '"SUPERSEDED"' });
      });
    }
    // Every text the captions and the map's note show on the way, however briefly.
    await page.evaluate(() => {
      window.__shown = new Set();
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.list-caption, .treemap-note:not([hidden]), #toasts .toast')) window.__shown.add(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await scanPath(page, dir.dir);
    await expectValue(page, 'the treemap overtaken once', () => overtaken.has('treemap'), true);
    await page.keyboard.press('2');
    await expectValue(page, 'largest files overtaken once', () => overtaken.has('largest_files'), true);
    await page.keyboard.press('3');
    await expectValue(page, 'file types overtaken once', () => overtaken.has('type_totals'), true);
    await page.keyboard.press('4');
    await page.fill('.search-form input[name="pattern"]', '*.log');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await expectValue(page, 'search overtaken once', () => overtaken.has('search'), true);
    // The newer search shows its answer; nothing of the overtaken ones was shown anywhere.
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await waitList(page, ['app.log', 'old.log']);
    const shown = await page.evaluate(() => [...window.__shown].filter((t) => t.includes('SUPERSEDED')));
    assert.deepEqual(shown, []);
    assert.deepEqual(await page.$$eval('#toasts .toast-error', (n) => n.length), 0);
    assert.notEqual(await page.getAttribute('#treemap-pane', 'data-state'), 'error');
  } finally {
    await s.close();
    dir.cleanup();
  }
});

/** The names of a list's rows as the page orders them, by the collation the page sorts with. */
function byName(names, dir = 1) {
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  return [...names].sort((a, b) => dir * collator.compare(a, b));
}

function listSelectedName(page) {
  return page.evaluate(() => {
    const list = document.querySelector('.list');
    const row = document.getElementById(list?.getAttribute('aria-activedescendant') ?? '');
    return row?.classList.contains('selected') ? row.querySelector('.name')?.textContent : null;
  });
}

test('lists sort by their headers, jump to typed names and go out as CSV; paths are copied from every view', async () => {
  const dir = tempDir('list-order');
  makeTree(dir.dir, listTree());
  const s = await openSession();
  try {
    const { page } = s;
    const origin = new URL(s.server.url).origin;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await scanPath(page, dir.dir);
    await page.keyboard.press('2');
    const bySize = ['film.MKV', 'clip.mkv', 'app.log', 'song.mp3', 'old.log', 'notes.txt', 'readme', '.profile'];
    await waitList(page, bySize);
    const sortOf = (text) => page.locator('.list-head [role="columnheader"]', { hasText: text }).getAttribute('aria-sort');

    // A header sorts by its column and again the other way; the selected row stays selected.
    await page.locator('.list-row', { hasText: 'notes.txt' }).locator('.name').click();
    await page.click('.list-head [data-sort="name"]');
    await waitList(page, byName(bySize));
    assert.equal(await sortOf('Name'), 'ascending');
    assert.equal(await sortOf('Size'), null);
    assert.equal(await listSelectedName(page), 'notes.txt');
    await page.click('.list-head [data-sort="name"]');
    await waitList(page, byName(bySize, -1));
    assert.equal(await sortOf('Name'), 'descending');
    await page.click('.list-head [data-sort="size"]');
    await waitList(page, bySize);
    assert.equal(await sortOf('Size'), 'descending');
    await page.click('.list-head [data-sort="size"]');
    await waitList(page, [...bySize].reverse());
    assert.equal(await listSelectedName(page), 'notes.txt');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('list')), true);
    await shootBothSchemes(page, 'lists-largest-sorted');
    await page.click('.list-head [data-sort="size"]');

    // Typing the start of a name moves to it; the same letter again steps to the next one.
    await page.keyboard.type('so');
    await expectValue(page, 'typed "so"', () => listSelectedName(page), 'song.mp3');
    await page.waitForTimeout(1100);
    await page.keyboard.type('o');
    await expectValue(page, 'typed "o"', () => listSelectedName(page), 'old.log');
    await page.waitForTimeout(1100);
    await page.keyboard.type('f');
    await expectValue(page, 'typed "f"', () => listSelectedName(page), 'film.MKV');

    // The whole list as CSV: on the clipboard and as a download, full paths and both sizes.
    await page.click('.list-copy-csv');
    await expectNotice(page, 'ok', '8 rows copied as CSV.');
    const csv = (await clipboard()).split('\r\n');
    assert.equal(csv[0], 'Path,Kind,Size (bytes),On disk (bytes),Files,Folders,Last modified (UTC)');
    assert.equal(csv.length, 10, 'a heading, eight rows and the closing line break');
    const clipLine = csv.find((l) => l.startsWith(`${path.join(dir.dir, 'media', 'deep', 'clip.mkv')},`));
    assert.match(clipLine ?? '', /^[^,]+,file,716800,\d+,,,\d{4}-\d\d-\d\dT/);
    const download = page.waitForEvent('download');
    await page.click('.list-save-csv');
    const saved = await download;
    assert.equal(saved.suggestedFilename(), 'largest-files.csv');
    assert.equal(readFileSync(await saved.path(), 'utf8'), `\ufeff${csv.join('\r\n')}`);

    // Copy path from a list's item menu, from the tree's keys. (A digit right after typed letters
    // belongs to the name; a moment later it picks a view again.)
    await page.locator('.list-row', { hasText: 'film.MKV' }).locator('.name').click({ button: 'right' });
    await page.waitForSelector('#item-menu:not([hidden])');
    await shootBothSchemes(page, 'lists-item-menu');
    await page.click('#item-menu [data-action="copy-path"]');
    await expectNotice(page, 'ok', 'Path of film.MKV copied.');
    assert.equal(await clipboard(), path.join(dir.dir, 'media', 'film.MKV'));
    await page.waitForTimeout(1100);
    await page.keyboard.press('1');
    await page.locator('.tree').focus();
    await page.keyboard.type('l');
    await expectValue(page, 'typed "l" in the tree', () => selectedName(page), 'logs');
    await page.keyboard.press('Control+Shift+C');
    await expectNotice(page, 'ok', 'Path of logs copied.');
    assert.equal(await clipboard(), path.join(dir.dir, 'logs'));

    // File types (of the whole scan) sort too, and a count of one reads in the singular.
    await page.keyboard.press('Home');
    await page.waitForTimeout(1100);
    await page.keyboard.press('3');
    await waitList(page, ['.mkv', '.log', '.mp3', '.txt', '(no extension)']);
    await page.click('.list-head [data-sort="type"]');
    await waitList(page, byName(['.mkv', '.log', '.mp3', '.txt', '(no extension)']));
    await shootBothSchemes(page, 'lists-types-sorted');
    await page.keyboard.press('4');
    await page.fill('.search-form input[name="pattern"]', 'notes.*');
    await page.press('.search-form input[name="pattern"]', 'Enter');
    await waitList(page, ['notes.txt']);
    assert.match(await listCaption(page), /^1 item found below /);
  } finally {
    await s.close();
    dir.cleanup();
  }
});
