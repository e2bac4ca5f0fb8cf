// The scan view against the real program: the scanned folder's children show while the walk
// goes on (a debug build's pause hook slows every folder listing), folders still being walked
// are marked and their totals grow, rows can be selected, and the item actions wait with their
// reason until the scan ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, openSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, expectValue, makeTree, openSession, shootBothSchemes, tempDir } from './support.js';

after(closeBrowser);

const KB = 1024;
const MB = 1024 * KB;

/** `depth` nested folders under `name`, each holding one file of `size` bytes. */
function chain(depth, size) {
  let inner = { 'leaf.bin': size };
  for (let i = depth; i > 0; i -= 1) inner = { [`level${i}`]: inner, 'part.bin': size };
  return inner;
}

function partialRows(page) {
  return page.$$eval('.partial-tree .partial-row[data-name]', (rows) =>
    rows.map((r) => ({
      name: r.dataset.name,
      scanning: r.classList.contains('scanning'),
      size: r.querySelector('.partial-size')?.textContent ?? '',
      status: r.querySelector('.partial-status')?.textContent ?? '',
    })),
  );
}

test('the children show and grow while the scan runs; actions wait until it ends', async () => {
  const dir = tempDir('partial');
  // 40 folders one below the other at 80 ms a listing: over three seconds that no number of
  // threads can shorten. "quick" is done in a few listings.
  makeTree(dir.dir, { slow: chain(40, 64 * KB), quick: { 'a.bin': 200 * KB, inner: { 'b.bin': 100 * KB } }, 'top.bin': 32 * KB });
  const s = await openSession({ env: { QUENDRILE_TEST_WALK_PAUSE_US: '80000' } });
  try {
    const { page } = s;
    await page.fill('#path-input', dir.dir);
    await page.press('#path-input', 'Enter');

    // Rows before the scan ends: "quick" done with its whole total, "slow" still being walked.
    await expectValue(
      page,
      'quick done while slow is walked',
      async () => {
        const rows = await partialRows(page);
        const slow = rows.find((r) => r.name === 'slow');
        const quick = rows.find((r) => r.name === 'quick');
        return Boolean(slow?.scanning && slow.status === 'scanning…' && quick && !quick.scanning && quick.size === '300 KB');
      },
      true,
    );
    assert.equal(await page.textContent('#scan-btn'), 'Stop', 'the scan still runs');
    assert.equal(await page.locator('.progress .progress-title').textContent(), `Scanning ${dir.dir}`);
    assert.match(await page.textContent('.progress-counts'), / files · /);
    // A folder that is not a drive root has no percent bar.
    assert.equal(await page.locator('.progress-bar').isHidden(), true);

    // Its total grows while it is walked.
    const sizeOf = async (name) => (await partialRows(page)).find((r) => r.name === name)?.size;
    const first = await sizeOf('slow');
    await expectValue(page, 'slow grows', async () => (await sizeOf('slow')) !== first, true);

    // Browsing and selecting: a click selects, the keys move; the actions say why they wait.
    await page.locator('.partial-row[data-name="quick"] .partial-name').click();
    await expectValue(page, 'quick selected', () => page.getAttribute('.partial-row[data-name="quick"]', 'aria-selected'), 'true');
    // The smallest, always last.
    await page.keyboard.press('End');
    await expectValue(page, 'the last row selected', () => page.getAttribute('.partial-row[data-name="top.bin"]', 'aria-selected'), 'true');
    assert.equal(await page.locator('.partial-note').isVisible(), true);
    for (const button of ['#reveal-btn', '#rescan-btn', '#delete-btn']) {
      assert.equal(await page.isDisabled(button), true, `${button} waits`);
      assert.equal(await page.getAttribute(button, 'title'), 'Available when the scan ends');
    }
    // The map is drawn from the children so far.
    await expectValue(page, 'the partial map drawn', async () => Number(await page.getAttribute('.partial-map', 'data-rects')) >= 3, true);
    await shootBothSchemes(page, 'scan-in-progress');

    // At the end, the tree replaces the view, and the buttons have their own tooltips again.
    await page.waitForSelector('.tree .tree-body .row[data-id]', { timeout: 60000 });
    await expectValue(page, 'Scan button after the scan', () => page.textContent('#scan-btn'), 'Scan');
    assert.equal(await page.locator('.scan-view').count(), 0);
    assert.equal(await page.getAttribute('#rescan-btn', 'title'), 'Scan this folder again (F5)');
    const polls = s.callsOf('scan_partial').length;
    await page.waitForTimeout(600);
    assert.equal(s.callsOf('scan_partial').length, polls, 'no more asking once the scan has ended');
    assert.ok(polls >= 5, `the page asked every interval (${polls} times)`);
  } finally {
    await s.close();
    dir.cleanup();
  }
});

test("a drive root's scan: the percent bar while it runs, then Free space and Unknown after the children and beside the map", async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('mounting a file system of its own needs root');
    return;
  }
  const dir = tempDir('volume');
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=32m', 'qd-e2e-volume', dir.dir]);
  // Used space that no item holds: a file deleted while still open keeps its blocks.
  const held = openSync(path.join(dir.dir, 'held.bin'), 'w');
  let s;
  try {
    writeFileSync(held, Buffer.alloc(4 * MB, 1));
    unlinkSync(path.join(dir.dir, 'held.bin'));
    makeTree(dir.dir, { photos: chain(12, 0), 'notes.txt': 0 });
    writeFileSync(path.join(dir.dir, 'photos', 'big.raw'), Buffer.alloc(6 * MB, 2));
    writeFileSync(path.join(dir.dir, 'notes.txt'), Buffer.alloc(1 * MB, 3));
    s = await openSession({ env: { QUENDRILE_TEST_WALK_PAUSE_US: '60000' } });
    const { page } = s;
    await page.fill('#path-input', dir.dir);
    await page.press('#path-input', 'Enter');
    // The bar: the space found on disk against the drive's used space.
    await expectValue(page, 'the percent bar', () => page.locator('.progress-bar').isVisible(), true);
    assert.match(await page.textContent('.progress-bar span'), /^\d+ % of the drive's used space$/);

    await page.waitForSelector('.tree .tree-body .row[data-id]', { timeout: 60000 });
    await expectValue(page, 'Scan button after the scan', () => page.textContent('#scan-btn'), 'Scan');
    const space = await page.$$eval('.tree-body .tree-space .space-row', (rows) =>
      rows.map((r) => ({ kind: r.dataset.space, name: r.querySelector('.name').textContent, size: r.querySelector('.size').textContent, title: r.title })),
    );
    assert.deepEqual(space.map((r) => r.name), ['Free space', 'Unknown']);
    assert.match(space[1].title, /^Unknown: [\d.]+ MB\nUsed space that no scanned item holds/);
    const unknownMb = Number(space[1].size.replace(' MB', ''));
    assert.ok(unknownMb >= 4 && unknownMb < 5, `the held file's 4 MB are unknown (${space[1].size})`);
    // After every child: the rows' box follows the rows of the tree.
    assert.equal(
      await page.evaluate(() => document.querySelector('.tree-body .tree-rows').nextElementSibling?.className),
      'tree-space',
    );
    // Not items: a click selects nothing, and no action is offered for them.
    const before = await page.evaluate(() => document.querySelector('.tree').getAttribute('aria-activedescendant'));
    await page.locator('.space-row[data-space="free"] .name').click();
    assert.equal(await page.evaluate(() => document.querySelector('.tree').getAttribute('aria-activedescendant')), before);
    assert.equal(await page.isDisabled('#delete-btn'), true);

    // Beside the map, each in its own colour, with the note as its tooltip.
    await expectValue(page, 'the map drawn', () => page.getAttribute('#treemap-pane', 'data-state'), 'ready');
    const blocks = await page.$$eval('#treemap-pane .treemap-space .space-block', (list) =>
      list.map((b) => ({ kind: b.dataset.space, color: getComputedStyle(b).backgroundColor, image: getComputedStyle(b).backgroundImage, h: b.clientHeight })),
    );
    assert.deepEqual(blocks.map((b) => b.kind), ['free', 'unknown']);
    assert.ok(blocks.every((b) => b.h > 0));
    const canvasWidth = await page.evaluate(() => document.querySelector('#treemap-pane .treemap-base').clientWidth);
    const boxWidth = await page.evaluate(() => document.querySelector('#treemap-pane .treemap-box').clientWidth);
    assert.ok(canvasWidth < boxWidth, 'the map leaves the strip free');
    await shootBothSchemes(page, 'drive-root-space');
  } finally {
    closeSync(held);
    await s?.close();
    execFileSync('umount', [dir.dir]);
    dir.cleanup();
  }
});
