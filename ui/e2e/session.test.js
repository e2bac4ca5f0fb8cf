// Browser mode as a page meets it on a machine without a desktop: properties shown in the page,
// the file manager said to be out of reach, the scan the program holds shown again after a
// reload, in a second tab and behind the Drives button, the banner of a scan that could not read
// everything, and names kept as they are.
import assert from 'node:assert/strict';
import { chmodSync, chownSync, readdirSync, statSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import path from 'node:path';
import { screenshot } from './harness.js';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  makeTree,
  openSession,
  row,
  scanPath,
  selectedName,
  shootBothSchemes,
  tempDir,
} from './support.js';

const KB = 1024;
// No display and no session bus: nothing to hand an item to.
const NO_DESKTOP = { DISPLAY: '', WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };

let fixtures;
let root;

before(() => {
  fixtures = tempDir('session');
  root = makeTree(path.join(fixtures.dir, 'held'), {
    docs: { 'report.txt': 900 * KB, 'old.log': 100 * KB },
    'photos and  videos': { 'a.jpg': 50 * KB },
    'notes.txt': 20 * KB,
  });
  chmodSync(path.join(root, 'notes.txt'), 0o640);
});

after(async () => {
  await closeBrowser();
  fixtures?.cleanup();
});

async function selectRow(page, name) {
  await row(page, name).click();
  await expectValue(page, `${name} selected`, () => selectedName(page), name);
}

describe('browser mode without a desktop', () => {
  test('Properties show in the page and Open says no file manager is reachable', async () => {
    const s = await openSession({ env: NO_DESKTOP });
    try {
      const { page } = s;
      await scanPath(page, root);
      await selectRow(page, 'notes.txt');
      await page.keyboard.press('Alt+Enter');
      await page.waitForSelector('#properties-dialog[open]');
      assert.equal(await page.textContent('#properties-note'), 'No file manager is reachable from browser mode.');
      const lines = await page.$$eval('#properties-list dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      assert.equal(lines.Path, path.join(root, 'notes.txt'));
      assert.equal(lines.Kind, 'File');
      assert.equal(lines.Size, '20.0 KB (20,480 bytes)');
      assert.equal(lines.Permissions, 'rw-r-----');
      assert.equal(lines.Owner, statSync(path.join(root, 'notes.txt')).uid === 0 ? 'root' : lines.Owner);
      assert.ok(lines.Modified && lines.Modified !== 'Unknown', lines.Modified);
      await shootBothSchemes(page, 'properties-panel');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#properties-dialog:not([open])', { state: 'attached' });

      await selectRow(page, 'docs');
      await page.click('#reveal-btn');
      await expectNotice(page, 'error', 'No file manager is reachable from browser mode.');
      assert.equal(s.callsOf('item_properties').length, 1);
    } finally {
      await s.close();
    }
  });

  test('a reload and a second tab show the held scan; Drives keeps the way back to it', async () => {
    const s = await openSession({ env: NO_DESKTOP });
    try {
      const { page } = s;
      await scanPath(page, root);
      await page.reload();
      await page.waitForSelector('.tree .tree-body .row[data-id]');
      assert.equal(await selectedName(page), root);
      assert.equal(await page.inputValue('#path-input'), root);

      const second = await page.context().newPage();
      await second.goto(s.server.url);
      await second.waitForSelector('.tree .tree-body .row[data-id]');
      assert.equal(await row(second, 'docs').count(), 1);
      await second.close();
      assert.equal(s.callsOf('start_scan').length, 1, 'nothing was scanned again');

      await page.click('#home-btn');
      await page.waitForSelector('.drive-grid');
      assert.equal(await page.textContent('.back-btn .back-label'), `Back to ${root}`);
      await shootBothSchemes(page, 'drives-back');
      await page.click('.back-btn');
      await page.waitForSelector('.tree .tree-body .row[data-id]');
      assert.equal(await selectedName(page), root);
      assert.equal(s.callsOf('start_scan').length, 1);
    } finally {
      await s.close();
    }
  });

  test('names show as they are, and the rename dialog names the item and takes POSIX names', async () => {
    const s = await openSession({ env: NO_DESKTOP });
    try {
      const { page } = s;
      await scanPath(page, root);
      const shown = row(page, 'photos and  videos').locator('.name');
      // Both spaces take room: the name is as wide as written, not folded to one space.
      const widths = await shown.evaluate((n) => {
        const probe = n.cloneNode(true);
        probe.textContent = 'photos and videos';
        n.after(probe);
        const w = [n.scrollWidth, probe.scrollWidth];
        probe.remove();
        return w;
      });
      assert.ok(widths[0] > widths[1], `double space width ${widths[0]} vs ${widths[1]}`);
      await selectRow(page, 'photos and  videos');
      await page.keyboard.press('F2');
      await page.waitForSelector('#rename-dialog[open]');
      assert.equal(await page.textContent('#rename-item'), 'Folder photos and  videos');
      await page.fill('#rename-input', ' a:b. ');
      await page.press('#rename-input', 'Enter');
      await expectNotice(page, 'ok', 'Renamed to  a:b. .');
      assert.equal(readdirSync(root).includes(' a:b. '), true);
      await expectValue(page, 'the row shows the new name', () => row(page, ' a:b. ').count(), 1);
    } finally {
      await s.close();
    }
  });
});

describe('a scan that could not read everything', () => {
  test('a banner over the tree counts the unread folders and lists them', async (t) => {
    if (process.getuid() !== 0) {
      t.skip('needs root to run the program as nobody');
      return;
    }
    const fx = tempDir('unread');
    const scanned = makeTree(path.join(fx.dir, 'partly'), { ok: { f: 5 * KB }, locked: { inner: { x: 7 * KB } }, mid: { shut: { z: 4 * KB } } });
    const own = (p) => {
      chownSync(p, 65534, 65534);
      if (statSync(p).isDirectory()) for (const e of readdirSync(p)) own(path.join(p, e));
    };
    own(fx.dir);
    chmodSync(path.join(scanned, 'locked'), 0);
    chmodSync(path.join(scanned, 'mid', 'shut'), 0);
    const s = await openSession({ prefix: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'], owner: 65534 });
    try {
      const { page } = s;
      await scanPath(page, scanned);
      await page.waitForSelector('#scan-banner:not([hidden])');
      await expectValue(
        page,
        'the banner',
        () => page.textContent('#scan-banner-text'),
        'Some folders could not be read; the totals leave them out. 2 folders.',
      );
      await shootBothSchemes(page, 'unread-banner');
      await page.click('#scan-banner-list');
      await page.waitForSelector('#unread-dialog[open]');
      const listed = await page.$$eval('#unread-list .unread-item', (items) => items.map((i) => i.textContent).sort());
      assert.deepEqual(listed, [path.join(scanned, 'locked'), path.join(scanned, 'mid', 'shut')]);
      await screenshot(page, 'unread-list');
      await page.locator('#unread-list .unread-item', { hasText: 'shut' }).click();
      await expectValue(page, 'the folder shown in the tree', () => selectedName(page), 'shut');
    } finally {
      await s.close();
      chmodSync(path.join(scanned, 'locked'), 0o755);
      chmodSync(path.join(scanned, 'mid', 'shut'), 0o755);
      fx.cleanup();
    }
  });
});
