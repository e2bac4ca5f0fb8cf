// Live updates against the real program: a file written into a scanned folder shows in the tree
// with its size within two seconds, with no key pressed; the treemap and the open list follow;
// the selection, the open folders and the scroll position stay; a selected item deleted on disk
// is deselected with a notice; the Live switch pauses and resumes.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { screenshot } from './harness.js';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  makeTree,
  openSession,
  row,
  rowTexts,
  scanPath,
  select,
  selectedName,
  tempDir,
  writeSizedFile,
} from './support.js';

const KB = 1024;
const MB = 1024 * KB;

after(closeBrowser);

function rectNames(page) {
  return page.evaluate(async () => ((await document.getElementById("treemap-pane")?.qdRects?.()) ?? []).map((r) => r.name).sort());
}

test('changes on disk reach the tree, the treemap and the open list without a key press', async () => {
  const dir = tempDir('live');
  makeTree(dir.dir, { work: { 'a.bin': 300 * KB, 'b.bin': 200 * KB }, 'side.bin': 100 * KB, 'gone.bin': 50 * KB });
  const s = await openSession();
  try {
    const { page } = s;
    const root = dir.dir;
    await scanPath(page, root);
    await expectValue(page, 'the status bar says Live', () => page.textContent('#live-status'), 'Live', 5000);
    assert.equal(await page.isChecked('#live-toggle'), true, 'on by default after a scan');
    await row(page, 'work').locator('.twisty').click();
    await page.waitForSelector('text=a.bin');
    await select(page, 'b.bin');

    // A file written into the open folder: its row and size, the folder's and the root's totals.
    const written = Date.now();
    writeSizedFile(path.join(root, 'work', 'new.bin'), 2 * MB);
    await expectValue(
      page,
      'the new file in the tree',
      () => rowTexts(page),
      [root, 'work', 'new.bin', 'a.bin', 'b.bin', 'side.bin', 'gone.bin'],
      2000,
    );
    const took = Date.now() - written;
    assert.equal(await row(page, 'new.bin').locator('.size').textContent(), '2.00 MB');
    assert.equal(await row(page, 'work').locator('.size').textContent(), '2.49 MB');
    assert.equal(await selectedName(page), 'b.bin', 'the selection stays');
    await expectValue(page, 'the treemap shows the new file', async () => (await rectNames(page)).includes('new.bin'), true, 2000);
    await screenshot(page, 'live-file-written');
    console.log(`write to row: ${took} ms`);

    // A selected item deleted on disk: deselected, with a notice.
    await select(page, 'gone.bin');
    rmSync(path.join(root, 'gone.bin'));
    await expectValue(page, 'the row goes', async () => (await rowTexts(page)).includes('gone.bin'), false, 3000);
    await expectNotice(page, 'ok', '“gone.bin” is gone from the disk; it is no longer selected.');
    assert.equal(await page.locator('.tree .row[aria-selected="true"]').count(), 0, 'nothing selected');
    assert.deepEqual(await rowTexts(page), [root, 'work', 'new.bin', 'a.bin', 'b.bin', 'side.bin'], 'the open folder stays open');

    // The open list follows: the largest files of the whole tree.
    await select(page, root);
    await page.keyboard.press('2');
    await expectValue(page, 'largest files', () => page.$$eval('.list-body .list-row .name', (c) => c.map((x) => x.textContent)), ['new.bin', 'a.bin', 'b.bin', 'side.bin']);
    writeSizedFile(path.join(root, 'huge.bin'), 5 * MB);
    await expectValue(page, 'the list shows the new file', () => page.$$eval('.list-body .list-row .name', (c) => c.map((x) => x.textContent)), ['huge.bin', 'new.bin', 'a.bin', 'b.bin', 'side.bin'], 3000);
    await screenshot(page, 'live-list-follows');
    await page.keyboard.press('1');

    // Paused: nothing changes, the handles are let go; resumed: what changed meanwhile comes in.
    await page.click('#live-toggle');
    await expectValue(page, 'paused', () => page.textContent('#live-status'), 'Paused: 0 changes waiting', 3000);
    writeFileSync(path.join(root, 'while-paused.txt'), 'x'.repeat(1000));
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await rowTexts(page)).includes('while-paused.txt'), false, 'a paused tree stays as it was');
    await screenshot(page, 'live-paused');
    await page.click('#live-toggle');
    await expectValue(page, 'resumed', async () => (await rowTexts(page)).includes('while-paused.txt'), true, 3000);
    assert.equal(await page.textContent('#live-status'), 'Live');
  } finally {
    await s.close();
    dir.cleanup();
  }
});

test('past the watch limit the status bar says how much is covered', async () => {
  const dir = tempDir('live-limit');
  makeTree(dir.dir, { a: { x: { 'f.bin': KB } }, b: { 'g.bin': KB }, c: { 'h.bin': KB } });
  const s = await openSession({ env: { QD_LIVE_WATCH: 'folders', QD_LIVE_FOLDER_LIMIT: '2', QD_LIVE_CHECK_MS: '300' } });
  try {
    const { page } = s;
    await scanPath(page, dir.dir);
    await expectValue(page, 'coverage', () => page.textContent('#live-status'), 'Live · Live updates cover 2 of 5 folders.', 5000);
    // A folder beyond the limit is checked by time: still followed, more slowly.
    writeSizedFile(path.join(dir.dir, 'a', 'x', 'late.bin'), 3 * MB);
    await expectValue(page, 'the root total', async () => (await row(page, dir.dir).locator('.size').textContent()), '3.00 MB', 5000);
    await screenshot(page, 'live-limited');
  } finally {
    await s.close();
    dir.cleanup();
  }
});
