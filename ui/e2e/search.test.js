// The search box against the real program: a plain word finds the names that hold it, the
// caption says how the box was read, and an empty box asks for a word without asking the
// native side.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, expectValue, makeTree, openSession, scanPath, shootBothSchemes, tempDir } from './support.js';

after(closeBrowser);

const KB = 1024;

function names(page) {
  return page.$$eval('.list-body .list-row .name', (cells) => cells.map((c) => c.textContent));
}

function caption(page) {
  return page.textContent('.list-caption');
}

async function searchFor(page, text) {
  await page.fill('.search-form input[name="pattern"]', text);
  await page.press('.search-form input[name="pattern"]', 'Enter');
}

test('a word typed in the search box finds every name that holds it', async () => {
  const dir = tempDir('search');
  makeTree(dir.dir, {
    usr: { lib: { 'libc.so': 40 * KB, 'libc.so.6': 30 * KB, 'libz.so': 20 * KB }, share: { glib: { 'x.txt': 5 * KB } } },
    'Ubuntu-24.04.iso': 60 * KB,
    'notes.txt': 1 * KB,
  });
  const s = await openSession();
  try {
    const { page } = s;
    await scanPath(page, dir.dir);
    await page.keyboard.press('4');
    await page.waitForSelector('.search-form');
    assert.equal(
      await page.textContent('.search-hint'),
      'word: name contains · *.so: wildcard · /regex/: regular expression · in:folder: only there',
    );

    // A plain word: anywhere in the name, without case; folders too.
    await searchFor(page, 'LIB');
    await expectValue(page, 'rows', () => names(page), ['lib', 'libc.so', 'libc.so.6', 'libz.so', 'glib']);
    assert.match(await caption(page), /^5 items found below .+: names containing "LIB"$/);
    await searchFor(page, 'ubuntu');
    await expectValue(page, 'rows', () => names(page), ['Ubuntu-24.04.iso']);
    assert.match(await caption(page), /^1 item found below /);
    await shootBothSchemes(page, 'search-word');

    // A regular expression anchored to the whole name, and a word in one folder.
    await searchFor(page, '/^lib.*\\.so$/');
    await expectValue(page, 'rows', () => names(page), ['libc.so', 'libz.so']);
    await searchFor(page, 'x in:usr/share');
    await expectValue(page, 'rows', () => names(page), ['x.txt']);
    assert.match(await caption(page), /^1 item found below usr\/share: names containing "x"$/);

    // Nothing found says so, with the way the box was read; a broken expression gets its sentence.
    await searchFor(page, 'nothing-here');
    const nothing = /^No items match\. Searched for names containing "nothing-here" below .+\.$/;
    await expectValue(page, 'caption', async () => nothing.test(await caption(page)), true);
    assert.deepEqual(await names(page), []);
    await searchFor(page, '/a(b/');
    await expectValue(page, 'caption', () => caption(page), 'The regular expression is not valid: missing ) for the ( at position 2.');

    // An empty box is answered on the page.
    const asked = s.callsOf('search').length;
    await searchFor(page, '   ');
    await expectValue(page, 'caption', () => caption(page), 'Type a word or a pattern to search for.');
    assert.equal(s.callsOf('search').length, asked);
  } finally {
    await s.close();
    dir.cleanup();
  }
});
