import { describe, expect, test } from 'vitest';
import { checkWords, fill, setWords, word } from '../src/words.js';

describe('fill', () => {
  test.each([
    ['Move this {} to the Trash?', ['file'], 'Move this file to the Trash?'],
    ['{} {} — {} freed.', ['a', 'deleted', '1.00 KB'], 'a deleted — 1.00 KB freed.'],
    // A value that itself holds a placeholder is not filled again.
    ['{} copied — paste it.', ['{}.txt'], '{}.txt copied — paste it.'],
    // Replacement patterns of String.replace are plain text here.
    ['{} cut', ['$&$1$$'], '$&$1$$ cut'],
    // Missing values leave their placeholders; spare values are dropped.
    ['{} and {}', ['one'], 'one and {}'],
    ['no placeholder', ['x'], 'no placeholder'],
    ['{}', [0], '0'],
  ])('%s with %j', (text, values, want) => {
    expect(fill(text, ...values)).toBe(want);
  });
});

describe('checkWords', () => {
  test('an object of texts is taken as it is', () => {
    expect(checkWords({ revealLabel: 'Open in file manager', movedToTrash: 'moved to the Trash' })).toEqual({
      revealLabel: 'Open in file manager',
      movedToTrash: 'moved to the Trash',
    });
    expect(checkWords({})).toEqual({});
  });

  test.each([[null], [undefined], ['text'], [['a']], [{ a: 'x', b: 1 }], [{ a: null }]])('%j is no table', (value) => {
    expect(checkWords(value)).toBeUndefined();
  });
});

describe('word', () => {
  test('reads the adopted table, fills placeholders, and keeps the old table on bad input', () => {
    expect(setWords({ trashConfirmTitle: 'Move this {} to the Trash?', revealLabel: 'Open in file manager' })).toBe(true);
    expect(word('revealLabel')).toBe('Open in file manager');
    expect(word('trashConfirmTitle', 'folder')).toBe('Move this folder to the Trash?');
    // An unknown key shows itself rather than nothing, and inherited names are no keys.
    expect(word('noSuchKey')).toBe('noSuchKey');
    expect(word('toString')).toBe('toString');

    expect(setWords({ revealLabel: 42 })).toBe(false);
    expect(word('revealLabel')).toBe('Open in file manager');
  });
});
