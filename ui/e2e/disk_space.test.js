// Space on disk in the page against the real program: the On disk column beside Size, the link
// mark on a name whose file another name counts, the "Measure by" switch (order, shares, no
// rescan, selection and open folders kept), the status line and the drive cards, in both palettes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  closeBrowser,
  expectValue,
  makeTree,
  openSession,
  row,
  rowTexts,
  scanPath,
  select,
  selectedName,
  shootBothSchemes,
  tempDir,
} from './support.js';

const KB = 1024;
const MB = 1024 * KB;

after(closeBrowser);

// "sparse" is long but takes no blocks; "data" is short but written; "links" holds two names
// of one written file.
function fixture(dir) {
  makeTree(dir, { sparse: { 'disk.img': 512 * MB, 'notes.txt': 4 * KB }, data: {}, links: {} });
  writeFileSync(path.join(dir, 'data', 'photo.raw'), Buffer.alloc(3 * MB, 7));
  writeFileSync(path.join(dir, 'links', 'first'), Buffer.alloc(1 * MB, 1));
  linkSync(path.join(dir, 'links', 'first'), path.join(dir, 'links', 'second'));
  mkdirSync(path.join(dir, 'data', 'inner'));
  writeFileSync(path.join(dir, 'data', 'inner', 'small'), Buffer.alloc(64 * KB, 2));
  execFileSync('sync');
}

function cellsOf(page, name) {
  return row(page, name).evaluate((r) => ({
    size: r.querySelector('.size')?.textContent,
    onDisk: r.querySelector('.on-disk')?.textContent,
    share: r.children[2]?.textContent,
    link: r.querySelector('.on-disk .link-mark')?.getAttribute('title') ?? null,
  }));
}

/** The biggest item the map draws straight in the scanned folder, once the map is drawn. */
async function biggestInMap(page) {
  await expectValue(page, 'the map drawn', () => page.getAttribute('#treemap-pane', 'data-state'), 'ready');
  const rects = await page.evaluate(() => document.getElementById('treemap-pane').qdRects());
  return rects.filter((r) => r.depth === 1).sort((a, b) => b.w * b.h - a.w * a.h)[0];
}

test('the On disk column, the link mark and the measure switch follow the disk', async () => {
  const dir = tempDir('disk');
  fixture(dir.dir);
  const du = Number(execFileSync('du', ['-s', '-B1', dir.dir]).toString().split('\t')[0]);
  const s = await openSession();
  try {
    const { page } = s;
    const scanned = page.waitForResponse('**/ipc/start_scan');
    await scanPath(page, dir.dir);
    const answer = await (await scanned).json();
    assert.equal(answer.root.allocated, du, 'the root On disk equals du -s -B1');
    const heads = await page.$$eval('.tree-head .cell', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(heads.slice(3, 6), ['Size', 'On disk', 'Files']);

    // By length, the sparse folder leads; its share is of the lengths.
    await expectValue(page, 'rows by size', () => rowTexts(page), [dir.dir, 'sparse', 'data', 'links']);
    const sparse = await cellsOf(page, 'sparse');
    assert.equal(sparse.size, '512 MB');
    assert.match(sparse.onDisk, /^\d+(\.\d+)? KB$|^0 B$/, 'a sparse file takes almost nothing');

    // The status line: the On disk total and its share of the drive's use.
    const status = await page.textContent('#status');
    assert.match(status, / on disk(, [\d.]+ % of the drive's used space)?$/);

    // Two names of one file: one of them counts it, the other shows 0 with the mark.
    await select(page, 'links');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('.row[data-id] .name >> text=second');
    const first = await cellsOf(page, 'first');
    const second = await cellsOf(page, 'second');
    assert.equal(first.size, '1.00 MB');
    assert.equal(second.size, '1.00 MB');
    const marked = [first, second].filter((c) => c.link !== null);
    assert.equal(marked.length, 1, 'exactly one name carries the link mark');
    assert.equal(marked[0].link, 'Also linked elsewhere; counted once');
    assert.equal(marked[0].onDisk, '0 B');

    // Open "data" too, select its inner folder, then switch: the order follows the disk, the
    // open folders and the selection stay, and nothing is walked again.
    await select(page, 'data');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('.row[data-id] .name >> text=inner');
    await select(page, 'inner');
    await shootBothSchemes(page, 'disk-space-by-size');
    assert.equal((await biggestInMap(page)).name, 'sparse', 'the map by length');
    const scansBefore = s.callsOf('start_scan').length + s.callsOf('rescan').length;
    await page.click('#measure-switch [data-measure="allocated"]');
    await expectValue(page, 'switch state', () => page.getAttribute('#measure-switch [data-measure="allocated"]', 'aria-checked'), 'true');
    await expectValue(page, 'first row on disk', async () => (await rowTexts(page))[1], 'data');
    const order = await rowTexts(page);
    assert.ok(order.indexOf('data') < order.indexOf('links') && order.indexOf('links') < order.indexOf('sparse'), `order on disk: ${order}`);
    assert.equal(await selectedName(page), 'inner', 'the selection stays');
    assert.equal(await row(page, 'photo.raw').count(), 1, 'open folders stay open');
    assert.equal(await row(page, 'second').count(), 1, 'open folders stay open');
    assert.equal(s.callsOf('start_scan').length + s.callsOf('rescan').length, scansBefore, 'no walk');
    assert.deepEqual(s.callsOf('set_measure').at(-1)?.args?.measure, 'allocated');
    // Shares follow the disk now: "data" holds most of the space on disk.
    const data = await cellsOf(page, 'data');
    assert.ok(Number.parseFloat(data.share) > 70, `data's share on disk: ${data.share}`);
    // The map follows at once: laid out by the space on disk, its tooltip in that measure.
    await expectValue(page, 'the map on disk', () => page.getAttribute('#treemap-pane', 'data-measure'), 'allocated');
    assert.equal(s.callsOf('treemap').at(-1)?.args?.by, 'allocated');
    const biggest = await biggestInMap(page);
    assert.equal(biggest.name, 'data', 'the map by space on disk');
    await page.mouse.move(biggest.x + biggest.w / 2, biggest.y + 4);
    await page.waitForSelector('.treemap-tip:not([hidden])');
    assert.match(await page.textContent('.treemap-tip .tip-size'), /^[\d.]+ MB on disk · [\d.]+ % of /);
    await shootBothSchemes(page, 'disk-space-on-disk');
    await page.mouse.move(0, 0);

    // The drive cards: the last scan's On disk total against the drive's used space.
    await page.click('#home-btn');
    await page.waitForSelector('.drive-grid');
    const cards = await page.$$eval('.drive-scan', (spans) => spans.map((sp) => `${sp.title}|${sp.textContent}`));
    assert.equal(cards.length, 1, `one card names the scan: ${cards}`);
    assert.ok(cards[0].startsWith(`Last scan: ${dir.dir}|Last scan: `), cards[0]);
    assert.match(cards[0], / on disk(, [\d.]+ % of the drive's used space)?$/);
    await shootBothSchemes(page, 'disk-space-drives');

    // Back to a tree in the On disk measure: a new scan comes in that order at once.
    await scanPath(page, dir.dir);
    await expectValue(page, 'new scan on disk', async () => (await rowTexts(page)).slice(1, 2), ['data']);
    await page.click('#measure-switch [data-measure="size"]');
    await expectValue(page, 'back by size', async () => (await rowTexts(page)).slice(1, 2), ['sparse']);
  } finally {
    await s.close();
    dir.cleanup();
  }
});
