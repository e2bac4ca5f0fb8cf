// How the page fits the window: nothing scrolls sideways from 640 px up, a high zoom keeps the
// tree usable, a wide window is used, and no view breaks a serious accessibility rule.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import path from 'node:path';
import { axeProblems, screenshot } from './harness.js';
import { closeBrowser, expectValue, makeTree, nextFrame, openSession, scanPath, tempDir } from './support.js';

const KB = 1024;

let fixtures;
let root;

before(() => {
  fixtures = tempDir('layout');
  const layout = { 'photos and  videos': { ' lead.jpg': 900 * KB, 'b.jpg': 20 * KB } };
  // Enough rows to fill any window, and a long path for the status bar.
  for (let i = 0; i < 40; i += 1) layout[`folder-${String(i).padStart(2, '0')}`] = { 'inside.bin': (60 - i) * KB };
  layout['a rather long folder name that goes on'] = { 'and a file with a long name too.txt': 2000 * KB };
  root = makeTree(path.join(fixtures.dir, 'layout'), layout);
});

after(async () => {
  await closeBrowser();
  fixtures?.cleanup();
});

/** What scrolls sideways, and what of the top bar and toolbar is cut off at the right edge. */
function sidewaysProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) out.push(`the page is ${doc.scrollWidth} px wide in ${doc.clientWidth}`);
    for (const selector of ['.tree-body', '.list-body', '#app', '.toolbar', '.topbar', '.statusbar', '.view-tabs']) {
      for (const box of document.querySelectorAll(selector)) {
        if (box.offsetParent === null) continue;
        if (box.scrollWidth > box.clientWidth + 1) out.push(`${selector} scrolls: ${box.scrollWidth} px in ${box.clientWidth}`);
      }
    }
    for (const control of document.querySelectorAll('.topbar *, .toolbar > *')) {
      if (control.offsetParent === null) continue;
      const r = control.getBoundingClientRect();
      if (r.right > window.innerWidth + 0.5) out.push(`${control.id || control.className || control.tagName} ends at ${r.right}`);
    }
    return out;
  });
}

async function box(page, selector) {
  return page.locator(selector).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { width: r.width, height: r.height, right: r.right };
  });
}

async function selectDeepFile(page) {
  await page.locator('.tree-body .row[data-id]', { hasText: 'a rather long folder name' }).click();
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.tree-body .row[data-id]:has-text("and a file with a long name")');
  await page.keyboard.press('ArrowRight');
  await expectValue(page, 'selected the deep file', async () => (await page.textContent('#status-path')).endsWith('too.txt'), true);
}

describe('fitting the window', () => {
  test('from 640 to 1920 px nothing scrolls sideways, the toolbar wraps and the path keeps room', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, root);
      await selectDeepFile(page);
      for (const width of [640, 760, 1100, 1920]) {
        await page.setViewportSize({ width, height: 740 });
        await nextFrame(page);
        assert.deepEqual(await sidewaysProblems(page), [], `tree at ${width} px`);
        assert.ok((await box(page, '#path-input')).width >= 160, `the path box at ${width} px`);
        // The selected path is cut in the middle: its start and the item's name both show.
        const status = await box(page, '#status-path');
        assert.ok(status.width >= Math.min(0.38 * width, 400), `the status path has ${status.width} px at ${width} px`);
        const [tail, whole] = await page.locator('#status-path .path-tail').evaluate((e) => [e.textContent, e.scrollWidth <= e.clientWidth]);
        assert.equal(tail, 'and a file with a long name too.txt');
        if (width >= 760) assert.ok(whole, `the name shows whole at ${width} px`);
        assert.ok((await box(page, '#status-path .path-head')).width >= 12, `the path's start shows at ${width} px`);
        assert.equal(await page.textContent('#status-path'), path.join(root, 'a rather long folder name that goes on', 'and a file with a long name too.txt'));
        for (const tab of ['Largest files', 'File types', 'Search']) {
          await page.locator('.view-tabs [role=tab]', { hasText: tab }).click();
          await nextFrame(page);
          assert.deepEqual(await sidewaysProblems(page), [], `${tab} at ${width} px`);
          // The columns that stay are not cut: every header says its whole name.
          const cut = await page.locator('.list-head .cell').evaluateAll((cells) =>
            cells.filter((c) => c.offsetParent !== null && c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent),
          );
          assert.deepEqual(cut, [], `${tab} headers cut at ${width} px`);
        }
        await page.locator('.view-tabs [role=tab]', { hasText: 'Tree' }).click();
        await nextFrame(page);
        // The treemap beside the tree gives way: the tree keeps its header and eight rows.
        assert.ok(await page.locator('#treemap-pane').isVisible(), `the treemap at ${width} px`);
        const rows = await page.locator('.tree-body').evaluate((b) => Math.floor(b.clientHeight / 28));
        assert.ok(rows >= 8, `the tree shows ${rows} rows at ${width} px`);
        await screenshot(page, `layout-tree-${width}`);
      }
      // The wide window: the columns reach across it rather than stop at the middle.
      const dateRight = await page.locator('.tree-head .cell').last().evaluate((c) => c.getBoundingClientRect().right);
      assert.ok(dateRight >= 1920 - 60, `at 1920 px the last column ends at ${dateRight} px`);
    } finally {
      await s.close();
    }
  });

  test('at 200 % zoom of the default window the tree keeps eight rows and the path box its room', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      await scanPath(page, root);
      // 200 % of 1100 × 740: the page lays out in 550 × 370 CSS pixels at two device pixels each.
      const zoomed = await page.context().browser().newContext({ viewport: { width: 550, height: 370 }, deviceScaleFactor: 2 });
      const z = await zoomed.newPage();
      try {
        await z.goto(s.server.url);
        await z.waitForSelector('.tree .tree-body .row[data-id]');
        const rows = await z.locator('.tree-body').evaluate((b) => Math.floor(b.clientHeight / 28));
        assert.ok(rows >= 8, `the tree shows ${rows} rows`);
        assert.ok((await box(z, '#path-input')).width >= 160, 'the path box');
        const doc = await z.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(doc[0] <= doc[1], `the page is ${doc[0]} px wide in ${doc[1]}`);
        for (const control of ['#scan-btn', '#home-btn', '#delete-btn', '#menu-toggle']) {
          assert.ok((await box(z, control)).right <= 550, `${control} is on screen`);
        }
        await z.screenshot({ path: path.join(process.env.QD_SCREENSHOT_DIR || path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots'), 'layout-zoom200.png'), fullPage: true });
      } finally {
        await zoomed.close();
      }
    } finally {
      await s.close();
    }
  });
});

describe('accessibility', () => {
  test('no view breaks a serious or critical axe-core rule, nor leaves content outside landmarks, in either palette', async () => {
    const s = await openSession();
    try {
      const { page } = s;
      const problems = [];
      const check = async (where) => {
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          await nextFrame(page);
          // ...and no content outside the page's landmarks ("region", a moderate rule).
          for (const p of await axeProblems(page, undefined, ['region'])) problems.push(`${where} (${scheme}): ${p}`);
        }
        await page.emulateMedia({ colorScheme: 'light' });
      };
      await check('drive grid');
      await scanPath(page, root);
      await check('tree');
      for (const tab of ['Largest files', 'File types', 'Search']) {
        await page.locator('.view-tabs [role=tab]', { hasText: tab }).click();
        await nextFrame(page);
        await check(tab);
      }
      await page.locator('.view-tabs [role=tab]', { hasText: 'Tree' }).click();
      await page.locator('.tree-body .row[data-id]', { hasText: 'photos and' }).click();
      await page.keyboard.press('F2');
      await page.waitForSelector('#rename-dialog[open]');
      await check('rename dialog');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Alt+Enter');
      await page.waitForSelector('#properties-dialog[open]');
      await check('properties panel');
      await page.keyboard.press('Escape');
      await page.click('#home-btn');
      await page.waitForSelector('.drive-grid');
      await check('drive grid with the way back');
      assert.deepEqual(problems, []);
    } finally {
      await s.close();
    }
  });
});
