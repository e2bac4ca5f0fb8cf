// Every view of the page at the window sizes people use, in both palettes, as pictures for a
// person to look at: the tree, the tree with its treemap and a selected item, the three lists,
// and the drive grid, at 760, 1100 and 1920 px wide and at 200 % zoom of the default window.
// Each shot also holds the page to what the layout promises at that size.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, test } from 'node:test';
import path from 'node:path';
import { SCREENSHOT_DIR } from './harness.js';
import { browser, closeBrowser, expectValue, makeTree, nextFrame, openSession, scanPath, tempDir } from './support.js';

const KB = 1024;

const SIZES = [
  { name: '760', viewport: { width: 760, height: 740 }, scale: 1 },
  { name: '1100', viewport: { width: 1100, height: 740 }, scale: 1 },
  { name: '1920', viewport: { width: 1920, height: 1080 }, scale: 1 },
  // 200 % of the default 1100 × 740 window: 550 × 370 CSS pixels, two device pixels each.
  { name: 'zoom200', viewport: { width: 550, height: 370 }, scale: 2 },
];

let fixtures;
let root;

before(() => {
  fixtures = tempDir('shots');
  root = makeTree(path.join(fixtures.dir, 'home-of-ada'), {
    Videos: { 'holiday 2024.mp4': 3400 * KB, 'birthday.mkv': 1900 * KB, clips: { 'a.mov': 700 * KB, 'b.mov': 650 * KB } },
    Music: { album: { '01 intro.flac': 400 * KB, '02 song.flac': 520 * KB, '03 outro.mp3': 90 * KB } },
    Photos: { 'beach.jpg': 300 * KB, 'hill.png': 240 * KB, raw: { 'IMG_0001.CR2': 800 * KB, 'IMG_0002.CR2': 780 * KB } },
    Documents: { 'thesis draft (final) v3.docx': 120 * KB, 'taxes.pdf': 80 * KB, 'notes.txt': 3 * KB },
    code: { 'main.cpp': 12 * KB, 'libfoo.so': 600 * KB, 'build.zip': 900 * KB },
    'ubuntu-24.04-desktop-amd64.iso': 5200 * KB,
    '.profile': 1 * KB,
  });
});

after(async () => {
  await closeBrowser();
  fixtures?.cleanup();
});

/** What scrolls sideways on the page or in a list or the tree. */
function sideways(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) out.push(`the page is ${doc.scrollWidth} px wide in ${doc.clientWidth}`);
    for (const box of document.querySelectorAll('.tree-body, .list-body, .toolbar, .topbar, .statusbar, .view-tabs')) {
      if (box.offsetParent !== null && box.scrollWidth > box.clientWidth + 1) out.push(`${box.className} scrolls: ${box.scrollWidth} px in ${box.clientWidth}`);
    }
    return out;
  });
}

async function showTab(page, label) {
  await page.locator('.view-tabs [role=tab]', { hasText: label }).click();
  await nextFrame(page);
}

async function treemapShown(page, shown) {
  const pressed = (await page.getAttribute('#treemap-btn', 'aria-pressed')) === 'true';
  if (pressed !== shown) await page.click('#treemap-btn');
  await expectValue(page, 'treemap pane', () => page.locator('#treemap-pane').isVisible(), shown);
}

test('every view at 760, 1100 and 1920 px and at 200 % zoom, light and dark', async () => {
  const s = await openSession();
  const shots = [];
  const problems = [];
  try {
    await scanPath(s.page, root);
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    for (const size of SIZES) {
      // The page asks the program for the scan it holds, so each size starts on the same tree.
      const context = await (await browser()).newContext({ viewport: size.viewport, deviceScaleFactor: size.scale });
      try {
        const page = await context.newPage();
        await page.goto(s.server.url);
        await page.waitForSelector('.tree .tree-body .row[data-id]');
        const shoot = async (view) => {
          for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await nextFrame(page);
            const name = `views-${view}-${size.name}-${scheme}`;
            await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
            shots.push(name);
          }
          await page.emulateMedia({ colorScheme: 'light' });
          for (const p of await sideways(page)) problems.push(`${view} at ${size.name}: ${p}`);
        };

        await treemapShown(page, false);
        await shoot('tree');

        await treemapShown(page, true);
        await page.locator('.tree-body .row[data-id]', { hasText: 'Videos' }).click();
        await expectValue(page, 'the map outlines the selection', () => page.locator('#treemap-pane').evaluate((p) => p.qdModel()?.n > 0), true);
        await shoot('map');

        await showTab(page, 'Largest files');
        await page.waitForSelector('.list-body .list-row');
        await shoot('largest');

        await showTab(page, 'File types');
        await page.waitForSelector('.list-body .list-row');
        await shoot('types');

        await showTab(page, 'Search');
        await page.fill('.search-form input[name="pattern"]', 'o');
        await page.press('.search-form input[name="pattern"]', 'Enter');
        await page.waitForSelector('.list-body .list-row');
        await shoot('search');

        await showTab(page, 'Tree');
        await page.click('#home-btn');
        await page.waitForSelector('.drive-grid');
        await shoot('drives');
      } finally {
        await context.close();
      }
    }
  } finally {
    await s.close();
  }
  console.log(`# screenshots: ${shots.length} in ${SCREENSHOT_DIR} (views-<view>-<size>-<scheme>.png)`);
  assert.deepEqual(problems, []);
});
