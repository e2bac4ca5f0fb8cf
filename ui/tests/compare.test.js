import { afterEach, describe, expect, it } from 'vitest';
import { changeCell, changeStep, formatChange, goneCell, growthGroups, orderByChange } from '../src/compare_changes.js';
import { pageRows, setRowExtras, visibleRows } from '../src/rows.js';

describe('the Change column', () => {
  it.each([
    [0, '0 B'],
    [1536, '+1.50 KB'],
    [-300, '−300 B'],
    [-5 * 1024 * 1024, '−5.00 MB'],
    [Number.NaN, ''],
  ])('writes %s as %s', (delta, text) => {
    expect(formatChange(delta)).toBe(text);
  });

  it.each([
    [{ sizeDelta: 2048, state: 'grown' }, true, { text: '+2.00 KB', cls: 'chg-up' }],
    [{ sizeDelta: -10, state: 'shrunk' }, true, { text: '−10 B', cls: 'chg-down' }],
    [{ sizeDelta: 9, state: 'new' }, true, { text: 'new · +9 B', cls: 'chg-new' }],
    // Files came and went but the size stayed: no figure, still known.
    [{ sizeDelta: 0, state: 'same' }, true, { text: '', cls: 'chg-same' }],
    [undefined, true, { text: '', cls: 'chg-same' }],
    // Its folder has not been compared yet: nothing is claimed.
    [undefined, false, { text: '', cls: '' }],
  ])('shows %j (known %s) as %j', (change, known, expected) => {
    const cell = changeCell(change, known);
    expect({ text: cell.text, cls: cell.cls }).toEqual(expected);
  });

  it('shows a gone item as its size taken away', () => {
    expect(goneCell({ name: 'old', size: 30 })).toMatchObject({ text: 'gone · −30 B', cls: 'chg-gone' });
  });
});

describe('ordering by change', () => {
  const items = [{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }];
  it('puts the largest absolute change first and keeps the unchanged in their order', () => {
    const changes = new Map([
      [2, { sizeDelta: -50 }],
      [4, { sizeDelta: 80 }],
    ]);
    expect(orderByChange(items, (id) => changes.get(id)).map((i) => i.id)).toEqual([4, 2, 1, 3]);
  });
  it('gives the same array back when nothing changed', () => {
    expect(orderByChange(items, () => undefined)).toBe(items);
  });
});

describe('the map coloured by growth', () => {
  it.each([
    [0, 100, 1],
    [4, 100, 1],
    [5, 100, 2],
    [33, 100, 2],
    [34, 100, 3],
    [100, 100, 3],
    [10, 0, 1],
  ])('a change of %s where the largest is %s is step %s', (abs, max, step) => {
    expect(changeStep(abs, max)).toBe(step);
  });

  it('steps grown and shrunk items against the largest change, leaving the shown folder out', () => {
    // 0 the shown folder (its change would make every other one look small), then grown, shrunk,
    // new and unchanged items.
    const states = [1, 1, 2, 1, 3, 0, 2];
    const deltas = [1e9, 1000, -200, 20, 77, 0, -1000];
    expect(Array.from(growthGroups(states, deltas))).toEqual([3, 3, 5, 1, 7, 0, 6]);
  });
});

describe('rows in compare mode', () => {
  afterEach(() => setRowExtras(undefined));
  const node = (id, parentId, name, size, isDir = false) => ({ id, parentId, name, size, isDir, hasChildren: isDir });
  const root = node(0, null, '/r', 100, true);
  const a = node(1, 0, 'a', 60);
  const b = node(2, 0, 'b', 40);
  const pages = new Map([[0, { items: [a, b], moreCount: 1, moreSize: 5 }]]);

  it('lists gone items after the children and their more row, in one set, ordered by change', () => {
    setRowExtras({
      order: (folder, items) => [...items].reverse(),
      gone: (folder) => (folder === 0 ? [{ name: 'old', size: 30 }, { name: 'older', size: 3 }] : undefined),
    });
    const rows = visibleRows(root, new Set([0]), pages);
    expect(rows.map((r) => (r.kind === 'gone' ? `gone:${r.gone.name}` : r.kind === 'more' ? 'more' : r.node.name))).toEqual([
      '/r',
      'b',
      'a',
      'more',
      'gone:old',
      'gone:older',
    ]);
    expect(rows.slice(1).map((r) => [r.pos, r.setSize])).toEqual([
      [1, 5],
      [2, 5],
      [3, 5],
      [4, 5],
      [5, 5],
    ]);
    expect(rows[4].key).toBe('gone-0-old');
  });

  it('orders a further page among its own items only', () => {
    setRowExtras({ order: (folder, items) => [...items].reverse(), gone: () => undefined });
    const c = node(3, 0, 'c', 4);
    const d = node(4, 0, 'd', 1);
    const rows = pageRows(root, { items: [a, b, c, d], moreCount: 0 }, 1, 2, new Set(), new Map(), { size: 3 });
    expect(rows.map((r) => r.node.name)).toEqual(['d', 'c']);
  });
});
