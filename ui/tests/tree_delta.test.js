import { describe, expect, it } from 'vitest';
import { applyDelta, compareNames } from '../src/tree_delta.js';

function rec(id, parentId, name, size, { isDir = false, hasChildren = isDir, allocated = size } = {}) {
  return { id, parentId, name, isDir, size, allocated, files: 0, dirs: 0, modified: null, error: false, hasChildren };
}
const dir = (id, parentId, name, size) => rec(id, parentId, name, size, { isDir: true });

// /r 990: A 600 (a1 400, S 100 (x 100), a2 100), b 300, C 90 (c1 50, c2 20, and two more of 20).
const A = dir(1, 0, 'A', 600);
const b = rec(2, 0, 'b', 300);
const C = dir(3, 0, 'C', 90);
const a1 = rec(4, 1, 'a1', 400);
const a2 = rec(5, 1, 'a2', 100);
const S = dir(8, 1, 'S', 100);
const x = rec(9, 8, 'x', 100);
const c1 = dir(6, 3, 'c1', 50);
const c2 = rec(7, 3, 'c2', 20);
const root = { ...dir(0, null, '/r', 990) };

function held(measure = 'size') {
  return {
    generation: 3,
    root,
    measure,
    pages: new Map([
      [0, { items: [A, b, C], moreCount: 0, moreSize: 0, moreAllocated: 0 }],
      [1, { items: [a1, S, a2], moreCount: 0, moreSize: 0, moreAllocated: 0 }],
      [8, { items: [x], moreCount: 0, moreSize: 0, moreAllocated: 0 }],
      [3, { items: [c1, c2], moreCount: 2, moreSize: 20, moreAllocated: 20 }],
    ]),
    expanded: new Set([0, 1, 8, 3]),
    selected: 9,
  };
}

const delta = (parts) => ({ generation: 3, changed: [], removed: [], reordered: [], pages: [], ...parts });

/** A folder's page as "name size" texts, its "more" row last. */
function shown(tree, id) {
  const page = tree.pages.get(id);
  if (!page) return undefined;
  const items = page.items.map((i) => `${i.name} ${i.size}`);
  return page.moreCount > 0 ? [...items, `+${page.moreCount} ${page.moreSize}`] : items;
}

describe('applyDelta', () => {
  it.each([
    [
      'a changed child replaces its row; the ancestors take their new totals and order',
      delta({ changed: [{ ...a1, size: 50, allocated: 50 }, { ...A, size: 250, allocated: 250 }, { ...root, size: 640 }], reordered: [{ id: 1, childCount: 3 }, { id: 0, childCount: 3 }] }),
      { 0: ['b 300', 'A 250', 'C 90'], 1: ['S 100', 'a2 100', 'a1 50'] },
      [],
    ],
    [
      'a rename re-sorts its folder: equal sizes go by name',
      delta({ changed: [{ ...a2, name: 'R' }], reordered: [{ id: 1, childCount: 3 }] }),
      { 1: ['a1 400', 'R 100', 'S 100'] },
      [],
    ],
    [
      'a new item of a folder held whole appears where it sorts',
      delta({ changed: [rec(13, 1, 'new', 250), { ...A, size: 850 }, { ...root, size: 1240 }], reordered: [{ id: 1, childCount: 4 }] }),
      { 1: ['a1 400', 'new 250', 'S 100', 'a2 100'], 0: ['A 850', 'b 300', 'C 90'] },
      [],
    ],
    [
      'a removed held child of a partly held folder leaves the rest as it was',
      delta({ changed: [{ ...C, size: 40, allocated: 40 }, { ...root, size: 940 }], removed: [6], reordered: [{ id: 3, childCount: 3 }] }),
      { 3: ['c2 20', '+2 20'] },
      [],
    ],
    [
      'a new small item of a partly held folder joins its "more" row',
      delta({ changed: [rec(12, 3, 'n', 1), { ...C, size: 91, allocated: 91 }], reordered: [{ id: 3, childCount: 5 }] }),
      { 3: ['c1 50', 'c2 20', '+3 21'] },
      [],
    ],
    [
      'the last held child of a partly held folder, changed in place, keeps its row',
      delta({ changed: [{ ...c2, modified: 5 }] }),
      { 3: ['c1 50', 'c2 20', '+2 20'] },
      [],
    ],
    [
      'a held child that shrank past the last held one may belong among those not held',
      delta({ changed: [{ ...c1, size: 5, allocated: 5 }, { ...C, size: 45, allocated: 45 }], reordered: [{ id: 3, childCount: 4 }] }),
      { 3: ['c2 20', 'c1 5', '+2 20'] },
      [3],
    ],
    [
      'a child not held that grew past the last held one belongs among the rows held',
      delta({ changed: [rec(11, 3, 'c9', 35), { ...C, size: 115, allocated: 115 }], reordered: [{ id: 3, childCount: 4 }] }),
      { 3: ['c1 50', 'c2 20', '+2 45'] },
      [3],
    ],
    [
      'a folder held whole missing a child the delta did not give is asked again',
      delta({ changed: [{ ...A, size: 700 }], reordered: [{ id: 1, childCount: 4 }] }),
      { 1: ['a1 400', 'S 100', 'a2 100'] },
      [1],
    ],
    [
      'a fresh first page replaces the folder\'s page',
      delta({ pages: [{ id: 1, items: [rec(20, 1, 'p', 600)], moreCount: 1200, moreSize: 10, moreAllocated: 10 }] }),
      { 1: ['p 600', '+1200 10'] },
      [],
    ],
    [
      'a delta of another generation changes nothing',
      { ...delta({ removed: [1] }), generation: 2 },
      { 0: ['A 600', 'b 300', 'C 90'], 1: ['a1 400', 'S 100', 'a2 100'] },
      [],
    ],
    ['no delta changes nothing', null, { 0: ['A 600', 'b 300', 'C 90'] }, []],
  ])('%s', (_, change, pages, refetch) => {
    const before = held();
    const after = applyDelta(before, change);
    for (const [id, rows] of Object.entries(pages)) expect(shown(after, Number(id)), `folder ${id}`).toEqual(rows);
    expect(after.refetch).toEqual(refetch);
    // The tree given is left as it was.
    expect(shown(before, 1)).toEqual(['a1 400', 'S 100', 'a2 100']);
    expect(before.expanded.size).toBe(4);
  });

  it('the root takes its changed record', () => {
    const after = applyDelta(held(), delta({ changed: [{ ...root, size: 1 }] }));
    expect(after.root.size).toBe(1);
  });

  it('a removed folder takes everything held below it, so a later item with a reused id starts closed', () => {
    const after = applyDelta(held(), delta({ changed: [{ ...A, size: 500 }, { ...root, size: 890 }], removed: [8], reordered: [{ id: 1, childCount: 2 }] }));
    expect(shown(after, 1)).toEqual(['a1 400', 'a2 100']);
    expect(after.pages.has(8)).toBe(false);
    expect(after.expanded.has(8)).toBe(false);
    expect(after.selected).toBeUndefined(); // x, inside it, was selected
    // The id 8 given back names a new folder in the next change: it is closed, with no page.
    const reused = dir(8, 0, 'T', 5);
    const next = applyDelta(after, delta({ changed: [reused, { ...root, size: 895 }], reordered: [{ id: 0, childCount: 4 }] }));
    expect(shown(next, 0)).toEqual(['A 500', 'b 300', 'C 90', 'T 5']);
    expect(next.pages.has(8)).toBe(false);
    expect(next.expanded.has(8)).toBe(false);
  });

  it('orders by space on disk when the page measures that way', () => {
    const tree = held('allocated');
    const after = applyDelta(tree, delta({ changed: [{ ...a2, allocated: 900 }], reordered: [{ id: 1, childCount: 3 }] }));
    expect(after.pages.get(1).items.map((i) => i.name)).toEqual(['a2', 'a1', 'S']);
  });

  it('names order by code point, as their bytes do; a name that lost its bytes cannot be ordered', () => {
    const names = ['😀', '\uFF21', 'é', 'a', 'Z', 'ab'];
    expect([...names].sort(compareNames)).toEqual(['Z', 'a', 'ab', 'é', '\uFF21', '😀']);
    const tied = applyDelta(held(), delta({ changed: [{ ...a2, name: 'bad\uFFFD' }], reordered: [{ id: 1, childCount: 3 }] }));
    expect(tied.refetch).toEqual([1]);
  });
});
