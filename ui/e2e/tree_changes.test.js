// A delete, a rename and a rescan change the rows on screen from their answers alone: the row
// goes (or moves, or comes) as the answer arrives, the folders above show their new totals and
// order, and no folder's page is asked for again.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { screenshot } from './harness.js';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  makeTree,
  nextFrame,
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

after(closeBrowser);

/** The size cells of the named rows, in the order asked. */
function sizes(page, names) {
  return Promise.all(names.map((name) => row(page, name).locator('.size').textContent()));
}

/** Waits until the command's answer has come back, and gives its parsed body. */
async function answerOf(page, command) {
  const response = await page.waitForResponse(`**/ipc/${command}`);
  return response.json();
}

test('delete, rename and rescan apply their answers: no page is asked for again', async () => {
  const dir = tempDir('changes');
  // top 1050 KB (mid 1000 KB, other.bin 50 KB) sorts above side.bin 800 KB, until the delete.
  makeTree(dir.dir, {
    top: { mid: { 'big.bin': 500 * KB, 'victim.bin': 300 * KB, 'c.bin': 100 * KB, 'small.bin': 100 * KB }, 'other.bin': 50 * KB },
    'side.bin': 800 * KB,
  });
  const s = await openSession();
  try {
    const { page } = s;
    const root = dir.dir;
    await scanPath(page, root);
    await row(page, 'top').locator('.twisty').click();
    await page.waitForSelector('text=mid');
    await row(page, 'mid').locator('.twisty').click();
    await page.waitForSelector('text=victim.bin');
    assert.deepEqual(await rowTexts(page), [root, 'top', 'mid', 'big.bin', 'victim.bin', 'c.bin', 'small.bin', 'other.bin', 'side.bin']);
    assert.deepEqual(await sizes(page, [root, 'top', 'mid']), ['1.81 MB', '1.03 MB', '1000 KB']);
    const childrenFrom = s.calls.length;
    const childrenSince = () => s.calls.slice(childrenFrom).filter((c) => c.command === 'children').length;

    // Delete: the row goes with the answer; top falls below side.bin; the next row is selected.
    await select(page, 'victim.bin');
    await page.keyboard.press('Shift+Delete');
    await page.waitForSelector('#confirm-dialog[open]');
    const deleted = answerOf(page, 'delete_node');
    await page.click('#confirm-ok');
    const answer = await deleted;
    assert.equal(answer.deleted, true);
    assert.ok(answer.delta && answer.delta.removed.length === 1, `the answer carries its delta: ${JSON.stringify(answer.delta)}`);
    await expectValue(page, 'rows as the delete answered', () => rowTexts(page), [root, 'side.bin', 'top', 'mid', 'big.bin', 'c.bin', 'small.bin', 'other.bin'], 2000);
    assert.deepEqual(await sizes(page, [root, 'top', 'mid']), ['1.51 MB', '750 KB', '700 KB'], 'the folders above show their new totals');
    assert.match(await page.textContent('#status'), /— 1\.51 MB in 5 files and 2 folders/);
    assert.equal(await selectedName(page), 'c.bin');
    await expectNotice(page, 'ok', `victim.bin deleted — 300 KB freed.`);
    await screenshot(page, 'tree-after-delete');

    // Rename: equal sizes go by name, so the renamed row moves above c.bin.
    await select(page, 'small.bin');
    await page.keyboard.press('F2');
    await page.waitForSelector('#rename-dialog[open]');
    await page.fill('#rename-input', 'a.bin');
    const renamed = answerOf(page, 'rename_node');
    await page.keyboard.press('Enter');
    assert.equal((await renamed).name, 'a.bin');
    await expectValue(page, 'rows as the rename answered', () => rowTexts(page), [root, 'side.bin', 'top', 'mid', 'big.bin', 'a.bin', 'c.bin', 'other.bin'], 2000);
    assert.equal(await selectedName(page), 'a.bin', 'the renamed row keeps the selection');
    await expectNotice(page, 'ok', 'Renamed to a.bin.');

    // Rescan: a new item comes in where it sorts, one gone on disk leaves, top rises again.
    writeSizedFile(path.join(root, 'top', 'mid', 'new.bin'), 400 * KB);
    rmSync(path.join(root, 'top', 'mid', 'c.bin'));
    await select(page, 'mid');
    const rescanned = answerOf(page, 'rescan');
    await page.keyboard.press('F5');
    await rescanned;
    await expectValue(page, 'rows as the rescan answered', () => rowTexts(page), [root, 'top', 'mid', 'big.bin', 'new.bin', 'a.bin', 'other.bin', 'side.bin'], 2000);
    assert.deepEqual(await sizes(page, [root, 'top', 'mid', 'new.bin']), ['1.81 MB', '1.03 MB', '1000 KB', '400 KB']);

    // Nothing was asked for afterwards either.
    const settle = async () => {
      for (let i = 0; i < 10; i += 1) await nextFrame(page);
      await page.waitForTimeout(300);
    };
    await settle();
    assert.equal(childrenSince(), 0, `children asked from the delete on: ${JSON.stringify(s.calls.slice(childrenFrom))}`);

    // A rescan that finds nothing changed answers no delta: nothing is asked again, not even
    // the treemap's layout.
    const quietFrom = s.calls.length;
    const unchanged = answerOf(page, 'rescan');
    await page.keyboard.press('F5');
    assert.equal((await unchanged).delta, null);
    await settle();
    assert.deepEqual(s.calls.slice(quietFrom).map((c) => c.command), ['rescan']);
  } finally {
    try {
      await s.close();
    } finally {
      dir.cleanup();
    }
  }
});
