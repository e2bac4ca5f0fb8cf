// An NTFS volume no one mounted, as a dual-boot user's Windows drive is seen from Linux: a real
// block device (a loop device over an image made by mkntfs) on the drive grid, read from its file
// table when chosen, with the volume's own space on the status line. Root only (loop devices).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { screenshot } from './harness.js';
import { closeBrowser, openSession, tempDir } from './support.js';

after(closeBrowser);

const why =
  process.getuid?.() !== 0
    ? 'loop devices need root'
    : !existsSync('/usr/sbin/mkntfs')
      ? 'mkntfs is missing (Debian\'s ntfs-3g)'
      : !existsSync('/dev/loop-control') && 'no loop devices here';

test('an unmounted NTFS volume is a drive card, scanned from its file table', { skip: why }, async () => {
  const dir = tempDir('ntfs-drive');
  const image = path.join(dir.dir, 'windows.img');
  execFileSync('truncate', ['-s', '64M', image]);
  execFileSync('/usr/sbin/mkntfs', ['-F', '-Q', '-q', '-L', 'Windows', image], { stdio: 'ignore' });
  let device;
  try {
    device = execFileSync('losetup', ['--find', '--show', '--read-only', image], { encoding: 'utf8' }).trim();
  } catch {
    dir.cleanup();
    return; // the container gives no loop device
  }
  const s = await openSession();
  try {
    const { page } = s;
    const card = page.locator(`.drive-card[data-root="${device}"]`);
    await card.waitFor();
    assert.match(await card.textContent(), /NTFS, not mounted · 64\.0 MB/);
    await screenshot(page, 'ntfs-drive-card');
    await card.click();
    await page.waitForSelector('.tree-body .row[data-id]');
    assert.equal(await page.locator('.tree-body .row .name').first().textContent(), device);
    // The volume's own files are not in the tree; their space is said beside the totals.
    assert.match(await page.textContent('#status'), / · System space: \d/);
    // A volume read directly is no drive whose table needs an administrator.
    assert.equal(await page.isVisible('#elevate-notice'), false);
    await screenshot(page, 'ntfs-drive-tree');
  } finally {
    await s.close();
    execFileSync('losetup', ['-d', device]);
    dir.cleanup();
  }
});
