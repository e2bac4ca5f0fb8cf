// Item actions against the real program: the item menu, deleting to the trash and for good, the
// follow-up for drives without a trash, renaming, and the file-manager menu toggle.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { screenshot } from './harness.js';
import {
  closeBrowser,
  expectNotice,
  expectValue,
  focusIsOnTree,
  holdCommand,
  isTmpfs,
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

// Order by size: docs, beta, notes.final.txt, .profile, plain, then the 30 small files of beta.
function actionsTree() {
  const many = {};
  for (let i = 0; i < 30; i += 1) many[`m${String(i).padStart(2, '0')}.bin`] = (40 - i) * KB;
  return {
    docs: { 'report.txt': 900 * KB, 'old.log': 800 * KB, 'last.tmp': 700 * KB },
    beta: many,
    'notes.final.txt': 500 * KB,
    '.profile': 400 * KB,
    plain: 300 * KB,
    'my.dir': { 'x.bin': 1 * KB },
  };
}

after(closeBrowser);

/** A fresh fixture and a session that has scanned it. */
async function scanned(build = actionsTree, base) {
  const dir = tempDir('actions', base);
  makeTree(dir.dir, build());
  const s = await openSession();
  await scanPath(s.page, dir.dir);
  return {
    s,
    page: s.page,
    root: dir.dir,
    async close() {
      try {
        await s.close();
      } finally {
        dir.cleanup();
      }
    },
  };
}

function menuState(page) {
  return page.$$eval('#item-menu button[role="menuitem"]', (buttons) =>
    Object.fromEntries(buttons.map((b) => [b.dataset.action, !b.disabled])),
  );
}

const ALL_ON = {
  reveal: true,
  rescan: true,
  cut: true,
  copy: true,
  rename: true,
  delete: true,
  'delete-permanent': true,
  properties: true,
  'copy-path': true,
};

describe('item menu', () => {
  test('enabling rules for the root, a folder, a file and while a rescan runs', async () => {
    const t = await scanned();
    try {
      const { page, root } = t;
      const cases = [
        [root, { ...ALL_ON, cut: false, rename: false, delete: false, 'delete-permanent': false }],
        ['docs', ALL_ON],
        ['plain', { ...ALL_ON, rescan: false }],
      ];
      for (const [name, want] of cases) {
        await row(page, name).locator('.name').click({ button: 'right' });
        await page.waitForSelector('#item-menu:not([hidden])');
        assert.equal(await selectedName(page), name, 'right-click selects the row first');
        assert.deepEqual(await menuState(page), want, `menu on ${name}`);
        assert.equal(await page.textContent('#item-menu [data-action="reveal"] span'), 'Open in file manager');
        // The focus is on the first enabled entry.
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'reveal');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#item-menu[hidden]', { state: 'attached' });
        assert.equal(await focusIsOnTree(page), true, `Escape gives the focus back to the tree (${name})`);
      }

      // While a rescan is outstanding the changing entries are off.
      const hold = await holdCommand(page, 'rescan');
      await select(page, 'docs');
      await page.keyboard.press('F5');
      await hold.held;
      assert.match(await page.textContent('#status'), /^Rescanning docs…$/);
      await row(page, 'plain').locator('.name').click({ button: 'right' });
      await page.waitForSelector('#item-menu:not([hidden])');
      assert.deepEqual(await menuState(page), {
        ...ALL_ON,
        rescan: false,
        cut: false,
        rename: false,
        delete: false,
        'delete-permanent': false,
      });
      assert.equal(await page.isDisabled('#reveal-btn'), true);
      await shootBothSchemes(page, 'tree-menu');
      await page.keyboard.press('Escape');
      hold.release();
      await expectValue(page, 'toolbar after the rescan', () => page.isDisabled('#reveal-btn'), false);
    } finally {
      await t.close();
    }
  });

  test('near the bottom-right corner the menu opens to the left of and above the pointer', async () => {
    const t = await scanned();
    try {
      const { page } = t;
      // The treemap pane hidden, so that the tree reaches down to the window's corner.
      await page.click('#treemap-btn');
      await row(page, 'beta').locator('.twisty').click();
      // Its last item is below the view, where the tree draws no rows: read the whole tree.
      await expectValue(page, 'beta open', async () => (await rowTexts(page)).includes('m29.bin'), true);
      const body = await page.locator('.tree-body').boundingBox();
      const x = body.x + body.width - 20;
      const y = body.y + body.height - 10;
      const target = await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('.row[data-id]')?.id, [x, y]);
      assert.ok(target, 'a node row lies under the corner point');
      await page.mouse.click(x, y, { button: 'right' });
      await page.waitForSelector('#item-menu:not([hidden])');
      const menu = await page.locator('#item-menu').boundingBox();
      assert.ok(menu.x + menu.width <= x + 1, `menu right edge ${menu.x + menu.width} left of ${x}`);
      assert.ok(menu.y + menu.height <= y + 1, `menu bottom ${menu.y + menu.height} above ${y}`);
      // A press elsewhere closes it without taking the focus to the tree.
      await page.click('#path-input');
      await page.waitForSelector('#item-menu[hidden]', { state: 'attached' });
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'path-input');
    } finally {
      await t.close();
    }
  });
});

describe('deleting', () => {
  test('to the trash with confirmation, the freed notice and the next selection', async () => {
    const t = await scanned();
    try {
      const { page, root, s } = t;
      await row(page, 'docs').locator('.twisty').click();
      await page.waitForSelector('text=last.tmp');
      await select(page, 'last.tmp');
      const size = await row(page, 'last.tmp').locator('.size').textContent();

      // Declining first: nothing happens, the tree gets the focus back.
      await page.keyboard.press('Delete');
      await page.waitForSelector('#confirm-dialog[open]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
      assert.equal(await focusIsOnTree(page), true);
      assert.equal(s.callsOf('delete_node').length, 0);

      await page.click('#delete-btn');
      await page.waitForSelector('#confirm-dialog[open]');
      assert.equal(await page.textContent('#confirm-title'), 'Move this file to the Trash?');
      assert.equal(await page.textContent('#confirm-text'), `last.tmp — ${size}`);
      assert.equal(await page.textContent('#confirm-note'), 'You can restore it from the Trash.');
      assert.equal(await page.textContent('#confirm-ok'), 'Move to Trash');
      assert.equal(await page.evaluate(() => document.activeElement?.value), 'cancel', 'Cancel has the focus');
      await screenshot(page, 'trash-dialog');
      await page.click('#confirm-ok');

      await expectNotice(page, 'ok', `last.tmp moved to the Trash — ${size} freed.`);
      await screenshot(page, 'trash-notice');
      // The last item of docs: the selection goes on to the next row at a shallower level.
      await expectValue(page, 'selection after the delete', () => selectedName(page), 'beta');
      assert.equal((await rowTexts(page)).includes('last.tmp'), false);
      assert.equal(existsSync(path.join(root, 'docs', 'last.tmp')), false);
      const trash = path.join(s.dirs.XDG_DATA_HOME, 'Trash', 'files');
      assert.deepEqual(readdirSync(trash), ['last.tmp'], 'the item is in the private trash');
      assert.equal(await row(page, 'docs').getAttribute('aria-expanded'), 'true', 'docs stays open');
      assert.equal(await focusIsOnTree(page), true);
    } finally {
      await t.close();
    }
  });

  test('for good with Shift+Delete; the last row passes the selection to its parent', async () => {
    const t = await scanned();
    try {
      const { page, root, s } = t;
      const folderSize = await row(page, 'my.dir').locator('.size').textContent();
      await select(page, 'my.dir');
      assert.equal((await rowTexts(page)).at(-1), 'my.dir');
      await page.keyboard.press('Shift+Delete');
      await page.waitForSelector('#confirm-dialog[open]');
      assert.equal(await page.textContent('#confirm-title'), 'Delete this folder permanently?');
      assert.equal(await page.textContent('#confirm-text'), `my.dir — ${folderSize}, 1 files`);
      assert.equal(await page.textContent('#confirm-note'), 'This cannot be undone.');
      assert.equal(await page.textContent('#confirm-ok'), 'Delete permanently');
      await page.click('#confirm-ok');
      await expectNotice(page, 'ok', `my.dir deleted — ${folderSize} freed.`);
      await expectValue(page, 'selection after the delete', () => selectedName(page), root);
      assert.equal(existsSync(path.join(root, 'my.dir')), false);
      assert.equal(existsSync(path.join(s.dirs.XDG_DATA_HOME, 'Trash', 'files', 'my.dir')), false);
      assert.deepEqual(s.callsOf('delete_node').map((c) => c.args.permanent), [true]);
      // The root itself is never offered: Delete on it does nothing.
      await page.keyboard.press('Delete');
      assert.equal(await page.locator('#confirm-dialog[open]').count(), 0);
    } finally {
      await t.close();
    }
  });

  test('a drive without a trash asks again for a permanent delete', async (t) => {
    const base = '/dev/shm';
    if (!existsSync(base) || !isTmpfs(base)) {
      t.skip(`${base} is not a tmpfs on this machine, so no folder without a trash is at hand`);
      return;
    }
    const f = await scanned(() => ({ 'gone.bin': 30 * KB, 'keep.bin': 20 * KB }), base);
    try {
      const { page, root, s } = f;
      const size = await row(page, 'gone.bin').locator('.size').textContent();
      const note =
        'This drive has no Trash, so the item can only be deleted permanently. This cannot be undone.';
      const confirmTexts = async () => [
        await page.textContent('#confirm-title'),
        await page.textContent('#confirm-note'),
        await page.textContent('#confirm-ok'),
      ];

      // Declining the second question leaves everything as it was, with no notice.
      await select(page, 'gone.bin');
      await page.keyboard.press('Delete');
      await page.waitForSelector('#confirm-dialog[open]');
      await page.click('#confirm-ok');
      await expectValue(page, 'follow-up dialog', confirmTexts, [
        'Delete this file permanently?',
        note,
        'Delete permanently',
      ]);
      await shootBothSchemes(page, 'confirm-dialog');
      await page.click('#confirm-dialog button[value="cancel"]');
      await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
      assert.equal(existsSync(path.join(root, 'gone.bin')), true);
      assert.deepEqual(await page.$$eval('#toasts .toast', (n) => n.length), 0);

      await page.keyboard.press('Delete');
      await page.waitForSelector('#confirm-dialog[open]');
      assert.equal(await page.textContent('#confirm-title'), 'Move this file to the Trash?');
      await page.click('#confirm-ok');
      await expectValue(page, 'follow-up dialog', confirmTexts, [
        'Delete this file permanently?',
        note,
        'Delete permanently',
      ]);
      await page.click('#confirm-ok');
      await expectNotice(page, 'ok', `gone.bin deleted — ${size} freed.`);
      assert.equal(existsSync(path.join(root, 'gone.bin')), false);
      assert.deepEqual(
        s.callsOf('delete_node').map((c) => c.args.permanent),
        [false, false, true],
      );
      await expectValue(page, 'selection after the delete', () => selectedName(page), 'keep.bin');
    } finally {
      await f.close();
    }
  });
});

describe('renaming', () => {
  test('the stem is selected: up to the last dot of a file, the whole name otherwise', async () => {
    const t = await scanned();
    try {
      const { page } = t;
      const cases = [
        ['notes.final.txt', 'notes.final'],
        ['.profile', '.profile'],
        ['plain', 'plain'],
        ['my.dir', 'my.dir'], // a folder
      ];
      for (const [name, stem] of cases) {
        await select(page, name);
        await page.keyboard.press('F2');
        await page.waitForSelector('#rename-dialog[open]');
        const got = await page.evaluate(() => {
          const box = document.getElementById('rename-input');
          return {
            focused: document.activeElement === box,
            value: box.value,
            selected: box.value.slice(box.selectionStart, box.selectionEnd),
          };
        });
        assert.deepEqual(got, { focused: true, value: name, selected: stem }, name);
        await page.click('#rename-cancel');
        await page.waitForSelector('#rename-dialog:not([open])', { state: 'attached' });
        assert.equal(await focusIsOnTree(page), true);
      }
      assert.equal(t.s.callsOf('rename_node').length, 0);
    } finally {
      await t.close();
    }
  });

  test('a rejected name keeps the dialog open with the message; a good one moves the row in place', async () => {
    const t = await scanned();
    try {
      const { page, root, s } = t;
      await row(page, 'docs').locator('.twisty').click();
      await page.waitForSelector('text=old.log');
      const docsId = Number(await row(page, 'docs').getAttribute('data-id'));
      await select(page, 'old.log');

      // The unchanged name closes without a call.
      await page.keyboard.press('F2');
      await page.waitForSelector('#rename-dialog[open]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#rename-dialog:not([open])', { state: 'attached' });
      assert.equal(s.callsOf('rename_node').length, 0);

      await page.keyboard.press('F2');
      await page.waitForSelector('#rename-dialog[open]');
      const height = (await page.locator('#rename-dialog').boundingBox()).height;
      await page.fill('#rename-input', 'bad/name');
      await page.keyboard.press('Enter');
      await expectValue(page, 'rename error shown', async () => (await page.textContent('#rename-error')) !== '', true);
      assert.equal(await page.locator('#rename-dialog[open]').count(), 1, 'the dialog stays open');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'rename-input');
      assert.equal((await page.locator('#rename-dialog').boundingBox()).height, height, 'the dialog does not jump');
      await shootBothSchemes(page, 'rename-dialog');
      assert.equal(existsSync(path.join(root, 'docs', 'old.log')), true);

      const childrenBefore = s.callsOf('children').filter((c) => c.args.id === docsId).length;
      await page.fill('#rename-input', 'new name.log');
      await page.keyboard.press('Enter');
      await expectNotice(page, 'ok', 'Renamed to new name.log.');
      await page.waitForSelector('#rename-dialog:not([open])', { state: 'attached' });
      await expectValue(page, 'rows after the rename', async () => (await rowTexts(page)).slice(1, 5), [
        'docs',
        'report.txt',
        'new name.log',
        'last.tmp',
      ]);
      assert.equal(existsSync(path.join(root, 'docs', 'new name.log')), true);
      assert.equal(existsSync(path.join(root, 'docs', 'old.log')), false);
      const childrenAfter = s.callsOf('children').filter((c) => c.args.id === docsId).length;
      assert.equal(childrenAfter, childrenBefore, 'the rename\'s answer placed the row: no page was asked for');
      assert.equal(await focusIsOnTree(page), true);
    } finally {
      await t.close();
    }
  });
});

test('the file-manager menu toggle writes and removes the entry', async () => {
  const s = await openSession();
  try {
    const { page, dirs } = s;
    const entry = path.join(dirs.XDG_DATA_HOME, 'nautilus', 'scripts', 'Analyze with Quendrile');
    assert.equal(await page.textContent('.switch span'), 'File manager context menu');
    assert.equal(
      await page.getAttribute('.switch', 'title'),
      'Adds “Analyze with Quendrile” to the right-click menu of folders and drives',
    );
    assert.equal(await page.isChecked('#menu-toggle'), false);
    assert.equal(existsSync(entry), false);

    await page.click('#menu-toggle');
    await expectNotice(page, 'ok', '“Analyze with Quendrile” added to the file manager context menu.');
    await expectValue(page, 'toggle enabled again', () => page.isEnabled('#menu-toggle'), true);
    assert.equal(await page.isChecked('#menu-toggle'), true);
    assert.equal(existsSync(entry), true);

    await page.click('.switch span');
    await expectNotice(page, 'ok', 'File manager context menu entry removed.');
    await expectValue(page, 'toggle enabled again', () => page.isEnabled('#menu-toggle'), true);
    assert.equal(await page.isChecked('#menu-toggle'), false);
    assert.equal(existsSync(entry), false);
    assert.deepEqual(
      s.callsOf('set_context_menu').map((c) => c.args.enabled),
      [true, false],
    );
  } finally {
    await s.close();
  }
});
