import { describe, expect, test } from 'vitest';
import {
  EMPTY_SEARCH,
  foundWords,
  parseSearchText,
  searchArgs,
  searchCaption,
  searchFormHtml,
  searchValues,
} from '../src/search.js';

describe('parseSearchText', () => {
  test.each([
    ['lib', { pattern: 'lib', in: undefined }],
    ['  my file  ', { pattern: 'my file', in: undefined }],
    ['*.so', { pattern: '*.so', in: undefined }],
    ['/^lib.*\\.so$/', { pattern: '/^lib.*\\.so$/', in: undefined }],
    // The folder, first or last, bare or quoted; the rest is the search.
    ['in:usr/lib libc', { pattern: 'libc', in: 'usr/lib' }],
    ['libc in:/usr/lib', { pattern: 'libc', in: '/usr/lib' }],
    ['in:"My files" report 2024', { pattern: 'report 2024', in: 'My files' }],
    ['report in:"My files"', { pattern: 'report', in: 'My files' }],
    ['in:logs /^app.*\\.log$/', { pattern: '/^app.*\\.log$/', in: 'logs' }],
    ['/a b/ in:logs', { pattern: '/a b/', in: 'logs' }],
    // Inside an expression, or inside a word, "in:" is only text.
    ['/x in:y/', { pattern: '/x in:y/', in: undefined }],
    ['main:c', { pattern: 'main:c', in: undefined }],
    ['a in:b c', { pattern: 'a in:b c', in: undefined }],
  ])('%j', (text, want) => {
    expect(parseSearchText(text)).toEqual(want);
  });

  test.each([
    ['', EMPTY_SEARCH],
    ['   ', EMPTY_SEARCH],
    ['in:logs', EMPTY_SEARCH],
    ['in: lib', 'Name a folder after in:.'],
    ['lib in:""', 'Name a folder after in:.'],
  ])('%j is refused', (text, error) => {
    expect(parseSearchText(text)).toEqual({ error });
  });
});

describe('searchArgs', () => {
  test('the box and the bounds become the command arguments, "in" only when given', () => {
    const values = { pattern: 'lib in:usr', minSize: '1.5', unit: 'KB', after: '', before: '' };
    expect(searchArgs(values)).toEqual({ args: { pattern: 'lib', minSize: 1536, modifiedAfter: 0, modifiedBefore: 0, in: 'usr' } });
    expect(Object.hasOwn(searchArgs({ ...values, pattern: 'lib' }).args, 'in')).toBe(false);
  });

  test('an empty box is refused before the bounds are asked', () => {
    expect(searchArgs({ pattern: ' ', minSize: '', unit: 'MB', after: '', before: '' })).toEqual({ error: EMPTY_SEARCH });
  });
});

describe('search captions', () => {
  test.each([
    [0, '0 items found'],
    [1, '1 item found'],
    [2, '2 items found'],
    [12345, '12,345 items found'],
  ])('%i', (count, words) => {
    expect(foundWords(count)).toBe(words);
  });

  const asked = (pattern, extra = {}) => ({ pattern, minSize: 0, modifiedAfter: 0, modifiedBefore: 0, ...extra });
  test.each([
    [{ mode: 'contains' }, asked('lib'), 1, 0, false, '1 item found below data: names containing "lib"'],
    [{ mode: 'wildcard' }, asked('*.so'), 12, 0, false, '12 items found below data: names matching the wildcard pattern "*.so"'],
    [{ mode: 'regex' }, asked('/^lib/'), 10000, 7, false,
      '10,000 items found below data and 7 more not listed: names matching the regular expression /^lib/'],
    [{ mode: 'contains' }, asked('zzz'), 0, 0, false, 'No items match. Searched for names containing "zzz" below data.'],
    [{ mode: 'regex' }, asked('/^x$/', { in: 'usr/lib' }), 0, 0, false,
      'No items match. Searched for names matching the regular expression /^x$/ below usr/lib.'],
    // The older answer still shown while a newer search runs: no words of the newer one.
    [{ mode: 'contains' }, asked('new'), 3, 0, true, '3 items found below data (updating…)'],
    [{}, asked('lib'), 0, 0, false, 'No items match below data.'],
  ])('%j %j', (answer, search, shown, more, busy, caption) => {
    expect(searchCaption({ answer, asked: search, where: 'data', shown, more, busy })).toBe(caption);
  });

  test('the box shows its three forms under it, and what was typed, escaped', () => {
    searchValues.pattern = '"><b>';
    const html = searchFormHtml();
    expect(html).toContain('word: name contains · *.so: wildcard · /regex/: regular expression');
    expect(html).toContain('value="&quot;&gt;&lt;b&gt;"');
    searchValues.pattern = '';
  });
});
