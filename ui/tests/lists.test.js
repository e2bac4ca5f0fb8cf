// The lists' pure parts: the order a header click sorts by, the CSV a list goes out as, and the
// jump to a typed name (shared with the tree).
import { describe, expect, it } from 'vitest';
import { itemPath, listCsv, nextSort, SortDir, sortedItems } from '../src/list_columns.js';
import { createTypeAhead, findTyped, isTypedKey } from '../src/type_ahead.js';

const item = (name, size, extra = {}) => ({ name, size, allocated: size + 4096, isDir: false, folder: '/data', modified: 0, ...extra });

describe('sorting a list', () => {
  const items = [item('b.log', 30), item('A.txt', 10), item('c.iso', 30), item('a10', 5), item('a9', 5)];

  it('orders by the column, keeps the native order among equals in both directions, and sorts nothing without a sort', () => {
    const names = (sort) => sortedItems('largest', items, sort, 'size').map((i) => i.name);
    expect(names({ column: 'name', dir: SortDir.Up })).toEqual(['A.txt', 'a9', 'a10', 'b.log', 'c.iso']);
    expect(names({ column: 'name', dir: SortDir.Down })).toEqual(['c.iso', 'b.log', 'a10', 'a9', 'A.txt']);
    expect(names({ column: 'size', dir: SortDir.Up })).toEqual(['a10', 'a9', 'A.txt', 'b.log', 'c.iso']);
    expect(names({ column: 'size', dir: SortDir.Down })).toEqual(['b.log', 'c.iso', 'A.txt', 'a10', 'a9']);
    expect(sortedItems('largest', items, undefined, 'size')).toBe(items);
    // Drawn again, the same sorted list: nothing is sorted twice.
    const sort = { column: 'name', dir: SortDir.Up };
    expect(sortedItems('largest', items, sort, 'size')).toBe(sortedItems('largest', items, sort, 'size'));
  });

  it('sorts names A to Z and figures largest first at the first click, the other way at the next', () => {
    expect(nextSort('largest', 'name', undefined)).toEqual({ column: 'name', dir: SortDir.Up });
    expect(nextSort('largest', 'size', { column: 'name', dir: SortDir.Up })).toEqual({ column: 'size', dir: SortDir.Down });
    expect(nextSort('largest', 'size', { column: 'size', dir: SortDir.Down })).toEqual({ column: 'size', dir: SortDir.Up });
    const held = { column: 'size', dir: SortDir.Down };
    expect(nextSort('largest', 'action', held)).toBe(held);
  });
});

describe('a list as CSV', () => {
  it.each([
    [{ folder: '/', name: 'x' }, '/x'],
    [{ folder: '/data/a', name: 'x' }, '/data/a/x'],
    [{ folder: 'C:\\', name: 'x' }, 'C:\\x'],
    [{ folder: 'C:\\Data', name: 'x' }, 'C:\\Data\\x'],
  ])('joins a found item %j to its full path', (found, path) => {
    expect(itemPath(found)).toBe(path);
  });

  it('writes every row with its full path and both sizes, quoting what needs it', () => {
    const csv = listCsv('search', [
      item('plain', 1000, { modified: Date.UTC(2024, 0, 2, 3, 4, 5) }),
      item('a, "b"\nc', 7, { modified: undefined }),
      item('sub', 90, { isDir: true, files: 3, dirs: 1 }),
    ]);
    expect(csv.split('\r\n')).toEqual([
      'Path,Kind,Size (bytes),On disk (bytes),Files,Folders,Last modified (UTC)',
      '/data/plain,file,1000,5096,,,2024-01-02T03:04:05.000Z',
      '"/data/a, ""b""\nc",file,7,4103,,,',
      '/data/sub,folder,90,4186,3,1,1970-01-01T00:00:00.000Z',
      '',
    ]);
    expect(listCsv('types', [{ ext: 'mkv', group: 1, size: 5, files: 2 }, { ext: '', group: 0, size: 1, files: 1 }]).split('\r\n')).toEqual([
      'Type,Group,Size (bytes),Files',
      '.mkv,Video,5,2',
      '(no extension),Other,1,1',
      '',
    ]);
  });
});

describe('typing to a name', () => {
  const names = ['alpha', 'beta', 'Bravo', 'charlie', undefined, 'bob'];
  const at = (i) => names[i];

  it.each([
    ['b', 0, 1, 'the next name with the letter'],
    ['b', 1, 2, 'case ignored, stepping on from the selection'],
    ['bbb', 2, 5, 'a letter repeated steps on like the letter once'],
    ['br', 1, 2, 'a longer text may stay on the selection'],
    ['bo', 5, 5, 'the selected name itself when it starts with the text'],
    ['a', 5, 0, 'round to the start'],
    ['z', 0, -1, 'no such name'],
    ['c', -1, 3, 'from nothing selected'],
  ])('%s from row %i finds row %i: %s', (text, from, want) => {
    expect(findTyped(text, names.length, from, at)).toBe(want);
  });

  it('adds keys typed within a second to one text, starts again after a pause', () => {
    const typed = createTypeAhead();
    expect(typed.feed('a', 0)).toBe('a');
    expect(typed.feed('b', 500)).toBe('ab');
    expect(typed.typing(1400)).toBe(true);
    expect(typed.feed('c', 2600)).toBe('c');
    expect(typed.typing(3700)).toBe(false);
  });

  it.each([
    [{ key: 'a' }, false, true],
    [{ key: 'É', shiftKey: true }, false, true],
    [{ key: '1' }, false, false],
    [{ key: '1' }, true, true],
    [{ key: ' ' }, false, false],
    [{ key: ' ' }, true, true],
    [{ key: 'c', ctrlKey: true }, true, false],
    [{ key: 'ArrowDown' }, true, false],
  ])('key %j while typing %s types: %s', (event, typing, want) => {
    expect(isTypedKey(event, typing)).toBe(want);
  });
});
