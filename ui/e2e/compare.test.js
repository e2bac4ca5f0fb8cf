// Scan history against the real program in browser mode: a finished scan is kept in its
// folder's History, "Save scan…" hands out the file as a download, the folder changes and is
// scanned again, and compare mode against the kept scan shows grown, shrunk, new and gone
// items in the Change column, gone items as rows no action reaches, the order by change, and
// the treemap coloured by growth. A saved scan opened again refuses item actions with its date.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  makeTree,
  openSession,
  row,
  scanPath,
  select,
  shootBothSchemes,
  tempDir,
  writeSizedFile,
} from './support.js';

const KB = 1024;
const MB = 1024 * KB;

after(closeBrowser);

/** Runs one of the History panel's commands: the panel opens, the command closes it. */
async function historyCommand(page, id) {
  if (await page.isHidden('#history-panel')) await page.click('#history-btn');
  await page.click(id);
  assert.equal(await page.isHidden('#history-panel'), true);
}

/** The Change cell of each drawn row by name, gone rows as "gone:<name>". */
function changeCells(page) {
  return page.$$eval('.tree-body .row', (rows) =>
    Object.fromEntries(
      rows.map((r) => {
        const gone = r.classList.contains('row-gone');
        const name = r.querySelector('.name')?.textContent ?? r.querySelector('.more-text')?.textContent ?? '';
        const cell = r.querySelector('.col-change');
        return [gone ? `gone:${name}` : name, `${cell?.className.match(/chg-\w+/)?.[0] ?? ''} ${cell?.textContent ?? ''}`.trim()];
      }),
    ),
  );
}

test('compare mode shows what grew, shrank, came and went since a kept scan', async () => {
  const tmp = tempDir('compare');
  const root = makeTree(path.join(tmp.dir, 'work'), {
    videos: { 'a.mkv': 30 * MB, 'b.mkv': 10 * MB },
    docs: { 'report.pdf': 6 * MB, 'old.doc': 2 * MB },
    'notes.txt': 400 * KB,
    'stale.iso': 8 * MB,
  });
  const s = await openSession();
  const { page } = s;
  try {
    await scanPath(page, root);
    // Kept without being asked: the History lists it.
    await expectValue(page, 'kept scans', async () => s.callsOf('keep_scan').length, 1);
    await page.click('#history-btn');
    await page.waitForSelector('#history-panel .history-item');
    assert.equal(await page.locator('#history-panel .history-item').count(), 1);
    assert.equal(await page.isChecked('#keep-history'), true);
    await page.keyboard.press('Escape');

    // Save scan… in a browser: a download of the saved scan.
    const downloaded = page.waitForEvent('download');
    await historyCommand(page, '#save-scan-btn');
    const file = await downloaded;
    assert.match(file.suggestedFilename(), /^work-\d{4}-\d\d-\d\d\.qscan$/);
    const saved = path.join(tmp.dir, 'saved.qscan');
    await file.saveAs(saved);
    assert.equal(readFileSync(saved).subarray(0, 6).toString(), 'QDSCAN');

    // The folder changes: a video grows, a document shrinks, a folder comes, a file goes.
    writeSizedFile(path.join(root, 'videos', 'a.mkv'), 45 * MB);
    writeSizedFile(path.join(root, 'docs', 'report.pdf'), 1 * MB);
    makeTree(path.join(root, 'downloads'), { 'setup.exe': 12 * MB });
    rmSync(path.join(root, 'stale.iso'));
    rmSync(path.join(root, 'docs', 'old.doc'));
    await scanPath(page, root);
    await expectValue(page, 'kept scans', async () => s.callsOf('keep_scan').length, 2);

    // Compare with the first kept scan from the History.
    await page.click('#history-btn');
    await expectValue(page, 'history entries', () => page.locator('#history-panel .history-item').count(), 2);
    await shootBothSchemes(page, 'history-panel');
    await page.locator('#history-panel .history-item').nth(1).locator('.history-compare').click();
    await page.waitForSelector('#compare-bar:not([hidden])');
    await expectValue(page, 'compare bar', async () => /Comparing with the scan of .*: \+/.test(await page.textContent('#compare-bar')), true);
    await page.waitForSelector('.tree.comparing');
    await expectValue(page, 'top level changes', async () => {
      const c = await changeCells(page);
      return {
        videos: c.videos,
        docs: c.docs,
        downloads: c.downloads,
        notes: c['notes.txt'],
        gone: c['gone:stale.iso'],
      };
    }, {
      videos: 'chg-up +15.0 MB',
      docs: 'chg-down −7.00 MB',
      downloads: 'chg-new new · +12.0 MB',
      notes: 'chg-same',
      gone: 'chg-gone gone · −8.00 MB',
    });
    // Inside a folder: its own gone items, after its children.
    await row(page, 'docs').locator('.twisty').click();
    await expectValue(page, 'docs changes', async () => {
      const c = await changeCells(page);
      return [c['report.pdf'], c['gone:old.doc']];
    }, ['chg-down −5.00 MB', 'chg-gone gone · −2.00 MB']);
    // A gone row is no item: clicking it selects nothing and offers no action.
    await select(page, 'videos');
    await page.locator('.row-gone', { hasText: 'old.doc' }).click({ force: true });
    assert.equal(await page.isDisabled('#delete-btn'), false, 'the live selection stays');
    assert.equal(await page.locator('.row-gone.selected').count(), 0);

    // Ordered by change: the largest absolute change first among the top level.
    await page.click('.change-sort');
    await expectValue(page, 'order by change', async () =>
      page.$$eval('.tree-body .row[data-id][aria-level="2"] .name', (names) => names.map((n) => n.textContent)),
      ['videos', 'downloads', 'docs', 'notes.txt']);

    // The map: growth colours and their legend.
    await page.waitForSelector('.treemap-legend[data-kind="change"]');
    const legend = await page.textContent('.treemap-legend');
    for (const word of ['Grown', 'Shrunk', 'New', 'Unchanged']) assert.ok(legend.includes(word), legend);
    await expectValue(page, 'map painted by change', async () => page.evaluate(async () => {
      const canvas = document.querySelector('#treemap-pane canvas.treemap-base');
      const rects = await document.getElementById('treemap-pane').qdRects();
      const box = canvas.getBoundingClientRect();
      const ctx = canvas.getContext('2d');
      const at = (name) => {
        const r = rects.find((x) => x.name === name);
        if (!r) return 'none';
        const px = Math.round(((r.x + r.w / 2 - box.left) * canvas.width) / box.width);
        const py = Math.round(((r.y + r.h / 2 - box.top) * canvas.height) / box.height);
        const [red, , blue] = ctx.getImageData(px, py, 1, 1).data;
        return red > blue + 40 ? 'warm' : blue > red + 40 ? 'cool' : 'neutral';
      };
      return { grown: at('a.mkv'), shrunk: at('report.pdf'), same: at('b.mkv') };
    }), { grown: 'warm', shrunk: 'cool', same: 'neutral' });

    await shootBothSchemes(page, 'compare-mode');

    await page.click('.compare-end');
    await page.waitForSelector('#compare-bar[hidden]', { state: 'attached' });
    assert.equal(await page.locator('.tree.comparing').count(), 0);
    assert.equal(await page.getAttribute('.treemap-legend', 'data-kind'), 'type');

    // A saved scan opened again: its date above the tree, and every action says it.
    const chooser = page.waitForEvent('filechooser');
    await historyCommand(page, '#open-scan-btn');
    await (await chooser).setFiles(saved);
    await page.waitForSelector('#saved-scan-note:not([hidden])');
    assert.match(await page.textContent('#saved-scan-note'), /^This is a saved scan from .+; rescan the folder to act on it\.$/);
    await expectValue(page, 'the opened tree', async () => Boolean(await row(page, 'stale.iso').count()), true);
    await select(page, 'stale.iso');
    await page.click('#delete-btn');
    await page.locator('#confirm-ok').click().catch(() => {});
    await expectValue(page, 'refusal', async () => (await page.$$eval('#toasts .toast', (t) => t.map((x) => x.textContent))).some((t) => /^This is a saved scan from .+; rescan the folder to act on it\.$/.test(t)), true);
  } finally {
    await s.close();
    tmp.cleanup();
  }
});
