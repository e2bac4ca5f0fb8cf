// The page against the real program in browser mode: start-up, the scan flow, the size tree and
// its keys, stopping a scan, and names that look like markup.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import path from 'node:path';
import { existsSync } from 'node:fs';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  focusIsOnTree,
  holdCommand,
  makeTree,
  nextFrame,
  openSession,
  row,
  rowTexts,
  scanPath,
  scratchBase,
  scrollToRow,
  select,
  selectedName,
  shootBothSchemes,
  tempDir,
} from './support.js';

const KB = 1024;

// Sizes fix the order the native side sorts into: alpha, beta, z.bin, empty.
const KEYS_TREE = {
  alpha: { 'a1.bin': 300 * KB, 'a2.bin': 200 * KB, sub: { 's1.bin': 50 * KB } },
  beta: { 'b1.bin': 250 * KB, 'b2.bin': 150 * KB },
  'z.bin': 100 * KB,
  empty: {},
};

let fixtures;

before(() => {
  fixtures = tempDir('tree');
  makeTree(path.join(fixtures.dir, 'keys'), KEYS_TREE);
  // 1001 items: the native side sends the 1000 largest and one "more" row for the rest.
  const big = {};
  for (let i = 0; i < 1001; i += 1) big[`f${String(i).padStart(4, '0')}.bin`] = (2000 - i) * KB;
  makeTree(path.join(fixtures.dir, 'more', 'big'), big);
  makeTree(path.join(fixtures.dir, 'more'), { 'after.bin': 1 * KB });
  // A chain of 30 folders, level01 to level30, with a file at the bottom.
  let deep = { 'deep.bin': 4 * KB };
  for (let i = 30; i >= 1; i -= 1) deep = { [`level${String(i).padStart(2, '0')}`]: deep };
  makeTree(path.join(fixtures.dir, 'deep'), deep);
  // 2,300 items in size order p0000.bin (largest) to p2299.bin: three pages.
  const pages = {};
  for (let i = 0; i < 2300; i += 1) pages[`p${String(i).padStart(4, '0')}.bin`] = (3000 - i) * KB;
  makeTree(path.join(fixtures.dir, 'pages'), pages);
});

after(async () => {
  await closeBrowser();
  fixtures?.cleanup();
});

describe('start-up and scanning', () => {
  test('boot shows the drive grid, the drive count and the about line', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await page.waitForSelector('.drive-grid');
      const cards = await page.locator('.drive-card').count();
      assert.ok(cards > 0, 'this machine lists at least its root drive');
      assert.equal(await page.textContent('#status'), `${cards} drives`);
      assert.equal(await page.textContent('.drives h2'), 'Choose a drive to analyze');
      assert.match(await page.textContent('#about'), /^Quendrile v\d+\.\d+\.\d+ · .+/);
      assert.match(await page.title(), /^Quendrile \d+\.\d+\.\d+$/);
      assert.equal(await page.getAttribute('#path-input', 'placeholder'), '/ or a folder path');
      // Every card reads its space or says it has none.
      for (const card of await page.locator('.drive-card').all()) {
        const text = await card.textContent();
        assert.match(text, / free of |No space information|NTFS, not mounted/);
      }
      // The boot order: app_info first, the launch folder last; without one, the scan the
      // program holds is asked for (none here).
      await expectValue(page, 'the held scan asked for', () => s.callsOf('stored_scan').length, 1);
      const commands = s.calls.map((call) => call.command);
      assert.equal(commands[0], 'app_info');
      assert.deepEqual(commands.slice(-2), ['take_launch_target', 'stored_scan']);
      // The desktop's words arrive once, before the first view is drawn, and are the Linux ones.
      assert.equal(commands.filter((c) => c === 'platform_words').length, 1);
      assert.ok(commands.indexOf('platform_words') < commands.indexOf('list_drives'));
      assert.equal(await page.textContent('#reveal-btn'), 'Open in file manager');
      assert.equal(await page.getAttribute('#reveal-btn', 'title'), 'Open in file manager (Enter)');
      assert.equal(
        await page.getAttribute('#delete-btn', 'title'),
        'Move to Trash (Del) · Shift+Del deletes permanently',
      );
      const everyText = await page.evaluate(() =>
        [...document.querySelectorAll('*')]
          .flatMap((node) => [node.textContent, node.getAttribute('title') ?? ''])
          .join('\n'),
      );
      assert.doesNotMatch(everyText, /Explorer|Recycle Bin/);
      await shootBothSchemes(page, 'drive-grid');
      // The palette follows the system setting while the page is open.
      const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.emulateMedia({ colorScheme: 'dark' });
      await expectValue(page, 'dark background', background, 'rgb(14, 17, 21)');
      await page.emulateMedia({ colorScheme: 'light' });
      await expectValue(page, 'light background', background, 'rgb(244, 246, 248)');
    } finally {
      await s.close();
    }
  });

  test('a scan by path shows the progress view, then the tree with the root selected and open', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const folder = path.join(fixtures.dir, 'keys');
      // The progress view stays up until the root's first page is known: holding that answer
      // holds the view.
      const hold = await holdCommand(page, 'children');
      await page.fill('#path-input', `  ${folder}  `);
      await page.press('#path-input', 'Enter');
      await hold.held;
      await page.waitForSelector('.progress');
      assert.equal(await page.textContent('.progress-title'), `Scanning ${folder}`);
      assert.equal(await page.textContent('#scan-btn'), 'Stop');
      assert.equal(await page.isDisabled('#path-input'), true);
      assert.equal(await page.inputValue('#path-input'), folder, 'the path box shows the trimmed text');
      assert.match(await page.textContent('#status'), /^Scanning…/);
      hold.release();

      await page.waitForSelector('.tree');
      assert.deepEqual(await rowTexts(page), [folder, 'alpha', 'beta', 'z.bin', 'empty']);
      assert.equal(await selectedName(page), folder);
      assert.equal(await row(page, folder).getAttribute('aria-expanded'), 'true');
      assert.equal(await page.textContent('#scan-btn'), 'Scan');
      assert.equal(await focusIsOnTree(page), true);
      assert.match(await page.textContent('#status'), new RegExp(`^${folder} — .+ in 6 files and 4 folders · .+ on disk`));
      assert.deepEqual(
        s.callsOf('start_scan').map((call) => call.args.path),
        [folder],
      );
      // The root is selected: Delete is not offered for it, Rescan is.
      assert.equal(await page.isDisabled('#delete-btn'), true);
      assert.equal(await page.isDisabled('#rescan-btn'), false);
    } finally {
      await s.close();
    }
  });

  test('Stop (Escape) during a scan shows "Scan stopped." and the previous view returns', async () => {
    // Many folders, so the scan is still walking when the Stop arrives. The program is paused
    // (SIGSTOP) from the page the moment the first progress counts show, and stays paused while
    // the page is photographed and Stop is pressed, so neither races the walk: once resumed,
    // the cancel lands within the scan.
    const big = tempDir('stop', scratchBase());
    const layout = {};
    for (let i = 0; i < 400; i += 1) {
      const inner = {};
      for (let j = 0; j < 250; j += 1) inner[`e${j}`] = {};
      layout[`d${i}`] = inner;
    }
    makeTree(big.dir, layout);
    const s = await openSession();
    try {
      const { page, server } = s;
      const small = path.join(fixtures.dir, 'keys');
      await scanPath(page, small);

      let paused;
      const pausedNow = new Promise((resolve) => {
        paused = resolve;
      });
      await page.exposeFunction('__qdPauseProgram', () => {
        server.process.kill('SIGSTOP');
        paused();
      });
      await page.evaluate(() => {
        const main = document.getElementById('main');
        const watch = new MutationObserver(() => {
          if (!/ files · /.test(main.querySelector('.progress-counts')?.textContent ?? '')) return;
          watch.disconnect();
          window.__qdPauseProgram();
        });
        watch.observe(main, { childList: true, subtree: true, characterData: true });
      });
      await page.fill('#path-input', big.dir);
      await page.press('#path-input', 'Enter');
      await pausedNow;
      try {
        assert.equal(await page.locator('.progress').count(), 1, 'the scan was still running when paused');
        await shootBothSchemes(page, 'progress');
        // Escape stops a scan as the Stop button does.
        const cancel = page.waitForRequest('**/ipc/cancel_scan');
        await page.keyboard.press('Escape');
        await cancel;
      } finally {
        server.process.kill('SIGCONT');
      }
      await expectNotice(page, 'ok', 'Scan stopped.');
      await page.waitForSelector('.tree');
      assert.equal(await selectedName(page), small, 'the previous tree is back');
      assert.match(await page.textContent('#status'), new RegExp(`^${small} — `));
      assert.equal(await page.inputValue('#path-input'), small, 'the path box names the folder shown');
    } finally {
      try {
        await s.close();
      } finally {
        big.cleanup();
      }
    }
  });
});

describe('the size tree', () => {
  test('opening and closing folders; reopening makes no second children call', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const root = path.join(fixtures.dir, 'keys');
      await scanPath(page, root);
      const childrenOf = (name) =>
        s.callsOf('children').filter((call) => call.args.id === idOf.get(name)).length;
      const idOf = new Map();
      for (const name of ['alpha', 'beta']) idOf.set(name, Number(await row(page, name).getAttribute('data-id')));

      await row(page, 'alpha').locator('.twisty').click();
      await page.waitForSelector('text=a1.bin');
      assert.deepEqual(await rowTexts(page), [root, 'alpha', 'a1.bin', 'a2.bin', 'sub', 'beta', 'z.bin', 'empty']);
      assert.equal(await row(page, 'alpha').getAttribute('aria-expanded'), 'true');
      assert.equal(await row(page, 'alpha').locator('.twisty').textContent(), '▾');
      assert.equal(await selectedName(page), 'alpha', 'the disclosure click selects the row');
      assert.equal(await focusIsOnTree(page), true);

      await row(page, 'alpha').locator('.twisty').click();
      await expectValue(page, 'rows after closing alpha', () => rowTexts(page), [root, 'alpha', 'beta', 'z.bin', 'empty']);
      assert.equal(await row(page, 'alpha').locator('.twisty').textContent(), '▸');

      await row(page, 'alpha').locator('.twisty').click();
      await expectValue(page, 'rows after reopening', async () => (await rowTexts(page)).length, 8);
      // A double-click on a folder's name toggles it as well.
      await row(page, 'beta').locator('.name').dblclick();
      await expectValue(page, 'beta opened by double-click', async () => (await rowTexts(page)).includes('b1.bin'), true);
      assert.equal(childrenOf('alpha'), 1, 'alpha was fetched once');
      assert.equal(childrenOf('beta'), 1);
      // Files and empty folders have no disclosure mark.
      assert.equal(await row(page, 'empty').locator('[data-toggle]').count(), 0);
      assert.equal(await row(page, 'z.bin').locator('[data-toggle]').count(), 0);
    } finally {
      await s.close();
    }
  });

  test('arrow, Home, End keys move and open as the tree rules say', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const root = path.join(fixtures.dir, 'keys');
      await scanPath(page, root);
      // [selected before, key, selected after, rows after (when they change)]
      const cases = [
        [root, 'ArrowDown', 'alpha'],
        ['alpha', 'ArrowUp', root],
        [root, 'ArrowUp', root],
        ['alpha', 'End', 'empty'],
        ['empty', 'ArrowDown', 'empty'],
        ['empty', 'Home', root],
        ['beta', 'Control+ArrowDown', 'z.bin'],
        ['z.bin', 'ArrowRight', 'z.bin'], // a file: nothing
        ['empty', 'ArrowRight', 'empty'], // a folder without children: nothing
        ['z.bin', 'ArrowLeft', root], // a file moves to its parent
        ['alpha', 'ArrowRight', 'alpha', [root, 'alpha', 'a1.bin', 'a2.bin', 'sub', 'beta', 'z.bin', 'empty']],
        ['alpha', 'ArrowRight', 'a1.bin'], // open: on to the first child
        ['sub', 'ArrowLeft', 'alpha'], // a closed folder moves to its parent
        ['alpha', 'ArrowLeft', 'alpha', [root, 'alpha', 'beta', 'z.bin', 'empty']], // open: closes
        ['alpha', 'ArrowLeft', root], // closed: to the parent
        [root, 'ArrowLeft', root, [root]], // the open root closes
        [root, 'ArrowLeft', root, [root]], // the closed root: nothing
        [root, 'ArrowRight', root, [root, 'alpha', 'beta', 'z.bin', 'empty']],
      ];
      for (const [start, key, want, wantRows] of cases) {
        if ((await selectedName(page)) !== start) await select(page, start);
        await page.keyboard.press(key);
        const label = `${key} from ${start}`;
        if (wantRows) await expectValue(page, `${label}: rows`, () => rowTexts(page), wantRows);
        await expectValue(page, `${label}: selection`, () => selectedName(page), want);
        assert.equal(await focusIsOnTree(page), true, `${label}: the tree keeps the focus`);
      }
    } finally {
      await s.close();
    }
  });

  test('ArrowRight on a folder whose page is still loading moves on to the next row', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, path.join(fixtures.dir, 'keys'));
      const betaId = Number(await row(page, 'beta').getAttribute('data-id'));
      const hold = await holdCommand(page, 'children', { when: (args) => args.id === betaId });
      await select(page, 'beta');
      await page.keyboard.press('ArrowRight');
      await hold.held;
      await expectValue(page, 'loading mark', () => row(page, 'beta').getAttribute('class'), 'row selected loading');
      await page.keyboard.press('ArrowRight');
      await expectValue(page, 'selection while loading', () => selectedName(page), 'z.bin');
      hold.release();
      await expectValue(page, 'beta after its page came', async () => (await rowTexts(page)).includes('b2.bin'), true);
      assert.equal(await selectedName(page), 'z.bin');
    } finally {
      await s.close();
    }
  });

  test('a folder of 1001 items shows "1 smaller items", which keyboard moves land on', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const root = path.join(fixtures.dir, 'more');
      await scanPath(page, root);
      await row(page, 'big').locator('.twisty').click();
      await expectValue(page, 'rows with big open', () => page.getAttribute('.tree', 'aria-rowcount'), String(1 + 1004));
      const texts = await rowTexts(page);
      assert.equal(texts.length, 1 + 1 + 1000 + 1 + 1);
      assert.equal(texts[1002], 'more: 1 smaller items');
      assert.equal(texts[1003], 'after.bin');
      assert.equal(await page.locator('.row-more[data-id]').count(), 0, 'the more row is not an item');
      assert.equal(await page.getAttribute('.tree', 'aria-rowcount'), String(1 + texts.length), 'header and rows');

      const last = 'f0999.bin';
      const more = 'more: 1 smaller items';
      // [selected before (null: where the last case left it), key, selected after]
      const cases = [
        [last, 'ArrowDown', more],
        [null, 'ArrowDown', 'after.bin'],
        [null, 'ArrowUp', more],
        [null, 'ArrowUp', last],
        ['big', 'PageDown', 'f0014.bin'], // 15 rows down
        ['f0014.bin', 'PageUp', 'big'],
        [root, 'PageUp', root],
        ['f0990.bin', 'PageDown', 'after.bin'], // clamped to the end
        ['after.bin', 'End', 'after.bin'],
        ['f0995.bin', 'PageDown', 'after.bin'],
      ];
      for (const [start, key, want] of cases) {
        if (start !== null) await select(page, start);
        await page.keyboard.press(key);
        await expectValue(page, `${key} from ${start ?? 'the row before'}`, () => selectedName(page), want);
      }
      // The moved-to row is scrolled into view.
      const box = await row(page, 'after.bin').boundingBox();
      const body = await page.locator('.tree-body').boundingBox();
      assert.ok(box.y >= body.y - 1 && box.y + box.height <= body.y + body.height + 1, 'after.bin is in view');
      // The more row is a row of the grid like the others: its level and place among big's rows.
      await select(page, last);
      await page.keyboard.press('ArrowDown');
      const moreRow = page.locator('.row-more');
      assert.deepEqual(
        await moreRow.evaluate((r) => ['aria-level', 'aria-posinset', 'aria-setsize', 'aria-rowindex'].map((a) => r.getAttribute(a))),
        ['3', '1001', '1001', '1004'],
      );
      // Left from the more row goes to its folder.
      await page.keyboard.press('ArrowLeft');
      await expectValue(page, 'ArrowLeft from the more row', () => selectedName(page), 'big');
    } finally {
      await s.close();
    }
  });

  test('a tree whose last row is a "more" row: End and PageDown reach it, Enter shows the rest', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, path.join(fixtures.dir, 'more', 'big'));
      const rootId = Number(await page.locator('.row[aria-level="1"]').getAttribute('data-id'));
      const texts = await rowTexts(page);
      const more = 'more: 1 smaller items';
      assert.equal(texts.at(-1), more);
      const cases = [
        ['f0999.bin', 'End', more],
        ['f0999.bin', 'ArrowDown', more],
        ['f0995.bin', 'PageDown', more],
        ['f0980.bin', 'PageDown', 'f0995.bin'],
      ];
      for (const [start, key, want] of cases) {
        await select(page, start);
        await page.keyboard.press(key);
        // Key handling of moves is synchronous: the answer is on screen once the press returned.
        assert.equal(await selectedName(page), want, `${key} from ${start}`);
      }
      await page.keyboard.press('End');
      await page.keyboard.press('ArrowDown');
      assert.equal(await selectedName(page), more, 'the last row stays selected');
      await page.keyboard.press('Enter');
      await expectValue(page, 'the last item after Enter', async () => (await rowTexts(page)).slice(-2), ['f0999.bin', 'f1000.bin']);
      assert.equal(await selectedName(page), 'f1000.bin', 'the first new item takes the more row\'s place');
      assert.deepEqual(
        s.callsOf('children').map((call) => call.args),
        [
          { generation: 1, id: rootId },
          { generation: 1, id: rootId, offset: 1000 },
        ],
      );
      assert.equal(await page.locator('.row-more').count(), 0);
    } finally {
      await s.close();
    }
  });

  test('a folder of 2,300 items opens page by page, the more row moving down and shrinking', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, path.join(fixtures.dir, 'pages'));
      assert.equal((await rowTexts(page)).at(-1), 'more: 1,300 smaller items');
      // Right on the more row shows the next page.
      await page.keyboard.press('End');
      assert.equal(await selectedName(page), 'more: 1,300 smaller items');
      await page.keyboard.press('ArrowRight');
      await expectValue(page, 'rows after the second page', async () => (await rowTexts(page)).length, 1 + 2000 + 1);
      const texts = await rowTexts(page);
      assert.equal(texts[1001], 'p1000.bin');
      assert.equal(texts.at(-1), 'more: 300 smaller items');
      // A double-click on it shows the rest; no more row is left.
      await scrollToRow(page, 'more: 300 smaller items');
      await page.locator('.row-more .more-text').dblclick();
      await expectValue(page, 'rows after the last page', async () => (await rowTexts(page)).length, 1 + 2300);
      assert.equal((await rowTexts(page)).at(-1), 'p2299.bin');
      assert.deepEqual(
        s.callsOf('children').map((call) => call.args.offset),
        [undefined, 1000, 2000],
      );
      // A rename in the folder keeps every page that was open.
      await select(page, 'p2299.bin');
      await page.keyboard.press('F2');
      await page.waitForSelector('#rename-dialog[open]');
      await page.fill('#rename-input', 'p2299-renamed.bin');
      await page.keyboard.press('Enter');
      await expectValue(page, 'the renamed last row', async () => (await rowTexts(page)).at(-1), 'p2299-renamed.bin');
      assert.equal((await rowTexts(page)).length, 1 + 2300);
      assert.equal(await selectedName(page), 'p2299-renamed.bin');
    } finally {
      await s.close();
    }
  });

  test('deep folders keep their names, paths and levels, for the eye and for a screen reader', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const root = path.join(fixtures.dir, 'deep');
      await scanPath(page, root);
      // Right opens a closed folder and moves into an open one: down the whole chain.
      const where = async () => `${await selectedName(page)} of ${await page.getAttribute('.tree', 'aria-rowcount')} rows`;
      for (let i = 0; i < 61 && (await selectedName(page)) !== 'deep.bin'; i += 1) {
        const before = await where();
        await page.keyboard.press('ArrowRight');
        await expectValue(page, `Right at ${before}`, async () => (await where()) !== before, true);
      }
      assert.equal(await selectedName(page), 'deep.bin');
      const chain = Array.from({ length: 30 }, (_, i) => `level${String(i + 1).padStart(2, '0')}`);
      const full = [root, ...chain, 'deep.bin'].join('/');
      assert.equal(await row(page, 'deep.bin').getAttribute('title'), full, 'the tooltip is the full path');
      assert.equal(await page.textContent('#status-path'), full, 'the status bar shows the selected path');
      for (const width of [1920, 1100, 760]) {
        await page.setViewportSize({ width, height: 740 });
        await nextFrame(page);
        // Every name keeps room to be read (and these short ones are shown whole), and the last
        // column stays on screen.
        const room = await page.$$eval('.tree-body .row[data-id] .name', (names) =>
          names.map((n) => [n.closest('.cell').getBoundingClientRect().right - n.getBoundingClientRect().left, n.scrollWidth <= n.clientWidth]),
        );
        const narrowest = Math.min(...room.map((r) => r[0]));
        assert.ok(narrowest >= 60, `at ${width} px the narrowest name has ${narrowest} px`);
        assert.ok(room.every((r) => r[1]), `at ${width} px no name is cut`);
        const dateRight = await row(page, 'deep.bin').locator('.date').evaluate((c) => c.getBoundingClientRect().right);
        assert.ok(dateRight <= width, `at ${width} px "Last modified" ends at ${dateRight} px`);
        // A wide window is used: the columns reach across it.
        if (width === 1920) assert.ok(dateRight >= width - 60, `at ${width} px "Last modified" ends at ${dateRight} px`);
        // Past the indentation's limit the level is written on the row.
        assert.equal(await row(page, 'deep.bin').locator('.level').textContent(), '32');
        await shootBothSchemes(page, `tree-deep-${width}`);
      }
      // What a screen reader reads: the grid's active row, with its level, and its place.
      const cdp = await page.context().newCDPSession(page);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const grid = nodes.find((n) => n.role?.value === 'treegrid');
      const property = (node, name) => node.properties?.find((p) => p.name === name)?.value;
      const activeId = property(grid, 'activedescendant')?.relatedNodes?.[0]?.backendDOMNodeId;
      const active = nodes.find((n) => n.backendDOMNodeId === activeId);
      assert.equal(active?.role?.value, 'row');
      assert.equal(property(active, 'level')?.value, 32);
      assert.equal(property(active, 'selected')?.value, true);
      assert.match(active.name?.value ?? '', /deep\.bin/);
      await cdp.detach();
      assert.deepEqual(
        await page.evaluate(() => {
          const tree = document.querySelector('.tree');
          const active = document.getElementById(tree.getAttribute('aria-activedescendant'));
          return [tree.getAttribute('aria-rowcount'), ...['aria-rowindex', 'aria-level', 'aria-posinset', 'aria-setsize'].map((a) => active.getAttribute(a))];
        }),
        ['33', '33', '32', '1', '1'],
      );
    } finally {
      await s.close();
    }
  });

  test('a file name holding markup shows as text and runs nothing', async () => {
    const dir = tempDir('markup');
    const name = '<img src=x onerror=window.__pwned=1>.txt';
    makeTree(dir.dir, { [name]: 5 * KB, 'plain.txt': 1 * KB });
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, dir.dir);
      assert.ok(existsSync(path.join(dir.dir, name)));
      assert.deepEqual(await rowTexts(page), [dir.dir, name, 'plain.txt']);
      assert.equal(await page.locator('#main img').count(), 0);
      // The confirmation dialog writes the name into markup too.
      await select(page, name);
      await page.keyboard.press('Delete');
      await page.waitForSelector('#confirm-dialog[open]');
      assert.equal(await page.textContent('#confirm-text strong'), name);
      assert.equal(await page.locator('#confirm-dialog img').count(), 0);
      await page.click('#confirm-dialog button[value="cancel"]');
      await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.ok(existsSync(path.join(dir.dir, name)), 'declining deletes nothing');
    } finally {
      try {
        await s.close();
      } finally {
        dir.cleanup();
      }
    }
  });
});

