import { describe, expect, it } from 'vitest';
import { Measure, pageRows, rowIndex, rowShare, visibleRows } from '../src/rows.js';

// A small tree: root(0) holds dir A(1) and file f(2); A holds dir B(3), file g(4); B holds h(5).
function node(id, parentId, name, isDir, size, hasChildren = isDir) {
  return { id, parentId, name, isDir, size, files: 0, dirs: 0, modified: null, error: false, hasChildren };
}
const root = node(0, null, '/data', true, 1000);
const A = node(1, 0, 'A', true, 700);
const f = node(2, 0, 'f', false, 300);
const B = node(3, 1, 'B', true, 500);
const g = node(4, 1, 'g', false, 200);
const h = node(5, 3, 'h', false, 500);
const empty = node(6, 0, 'empty', true, 0, false);

function summary(rows) {
  return rows.map((r) =>
    r.kind === 'node'
      ? `${'  '.repeat(r.depth)}${r.node.name}${r.expanded ? '+' : ''}${r.loading ? '…' : ''}/${r.parentSize}`
      : `${'  '.repeat(r.depth)}more(${r.parentId}:${r.count},${r.size})/${r.parentSize}`,
  );
}

describe('visibleRows', () => {
  it.each([
    ['an unexpanded root gives one row', new Set(), new Map(), ['/data/1000']],
    ['an expanded root without a page is loading', new Set([0]), new Map(), ['/data+…/1000']],
    [
      'a page with moreCount 0 adds no more row',
      new Set([0]),
      new Map([[0, { items: [A, f], moreCount: 0, moreSize: 0 }]]),
      ['/data+/1000', '  A/1000', '  f/1000'],
    ],
    [
      'the more row comes after the last item’s open descendants',
      new Set([0, 1, 3]),
      new Map([
        [0, { items: [A, f], moreCount: 3, moreSize: 12 }],
        [1, { items: [B, g], moreCount: 0, moreSize: 0 }],
        [3, { items: [h], moreCount: 2, moreSize: 7 }],
      ]),
      [
        '/data+/1000',
        '  A+/1000',
        '    B+/700',
        '      h/500',
        '      more(3:2,7)/500',
        '    g/700',
        '  f/1000',
        '  more(0:3,12)/1000',
      ],
    ],
    [
      'ids of files, empty folders and unreachable folders change nothing',
      new Set([0, 2, 3, 6]),
      new Map([
        [0, { items: [A, f, empty], moreCount: 0, moreSize: 0 }],
        [3, { items: [h], moreCount: 0, moreSize: 0 }],
      ]),
      ['/data+/1000', '  A/1000', '  f/1000', '  empty/1000'],
    ],
    [
      'a loaded but closed folder shows no children',
      new Set([0]),
      new Map([
        [0, { items: [A], moreCount: 0, moreSize: 0 }],
        [1, { items: [B, g], moreCount: 0, moreSize: 0 }],
      ]),
      ['/data+/1000', '  A/1000'],
    ],
  ])('%s', (_, expanded, pages, expected) => {
    expect(summary(visibleRows(root, expanded, pages))).toEqual(expected);
  });

  it('handles absent input and a page that lists an ancestor again', () => {
    expect(visibleRows(undefined, new Set(), new Map())).toEqual([]);
    const loop = new Map([[0, { items: [root, f], moreCount: 0, moreSize: 0 }]]);
    expect(summary(visibleRows(root, new Set([0]), loop))).toEqual(['/data+/1000', '  f/1000']);
  });

  it('copes with a deep chain of open folders', () => {
    const depth = 20000;
    const pages = new Map();
    const expanded = new Set();
    for (let i = 0; i < depth; i += 1) {
      expanded.add(i);
      pages.set(i, { items: [node(i + 1, i, `d${i + 1}`, true, 1)], moreCount: 0, moreSize: 0 });
    }
    const rows = visibleRows(node(0, null, '/', true, 1), expanded, pages);
    expect(rows).toHaveLength(depth + 1);
    expect(rows[depth].depth).toBe(depth);
  });
});

describe('places among siblings and pages from an offset', () => {
  const expanded = new Set([0, 1]);
  const pages = new Map([
    [0, { items: [A, f], moreCount: 3, moreSize: 12 }],
    [1, { items: [B, g], moreCount: 0, moreSize: 0 }],
  ]);
  const place = (rows) => rows.map((r) => `${r.kind === 'node' ? r.node.name : 'more'}@${r.depth}:${r.pos}/${r.setSize}`);

  it('gives each row its place among the rows of its folder, the more row last', () => {
    expect(place(visibleRows(root, expanded, pages))).toEqual([
      '/data@0:1/1',
      'A@1:1/3',
      'B@2:1/2',
      'g@2:2/2',
      'f@1:2/3',
      'more@1:3/3',
    ]);
  });

  it('builds a block inside a bigger tree at its depth and place', () => {
    const rows = visibleRows(A, expanded, pages, { depth: 4, parentSize: 5000, pos: 2, setSize: 9 });
    expect(place(rows)).toEqual(['A@4:2/9', 'B@5:1/2', 'g@5:2/2']);
    expect(rows[0].parentSize).toBe(5000);
  });

  it.each([
    [0, ['A@1:1/3', 'B@2:1/2', 'g@2:2/2', 'f@1:2/3', 'more@1:3/3']],
    [1, ['f@1:2/3', 'more@1:3/3']],
    [2, ['more@1:3/3']],
    [5, ['more@1:3/3']],
  ])('the rows of a page from item %s on', (from, expected) => {
    expect(place(pageRows(root, pages.get(0), 1, from, expanded, pages))).toEqual(expected);
  });

  it('a further page in the set of the rows shown grows the set of every one of them', () => {
    const rows = visibleRows(root, expanded, pages);
    const more = rows.at(-1);
    const C = node(7, 0, 'C', false, 3);
    const D = node(8, 0, 'D', false, 2);
    const grown = { items: [A, f, C, D], moreCount: 1, moreSize: 1 };
    // The block rebuilt from its head keeps the head's place in the set of its siblings.
    const rebuilt = visibleRows(A, expanded, pages, rows[1]);
    const next = pageRows(root, grown, 1, 2, expanded, pages, more.set);
    expect(place([rows[0], ...rebuilt, rows[4], ...next])).toEqual([
      '/data@0:1/1',
      'A@1:1/5',
      'B@2:1/2',
      'g@2:2/2',
      'f@1:2/5',
      'C@1:3/5',
      'D@1:4/5',
      'more@1:5/5',
    ]);
  });
});

describe('rowIndex', () => {
  const rows = visibleRows(
    root,
    new Set([0]),
    new Map([[0, { items: [A, f], moreCount: 3, moreSize: 12 }]]),
  );
  it.each([
    [0, 0],
    [2, 2],
    [undefined, -1],
    [null, -1],
    [5, -1], // not on screen
  ])('id %s gives %s', (id, index) => {
    expect(rowIndex(rows, id)).toBe(index);
  });

  it('never finds a more row, even by its parent id', () => {
    expect(rows[3].kind).toBe('more');
    expect(rows[3].parentId).toBe(0);
    expect(rowIndex(rows, 0)).toBe(0);
    expect(rowIndex([rows[3]], 0)).toBe(-1);
  });
});

describe('the measure of shares', () => {
  const root = { id: 0, isDir: true, hasChildren: true, size: 1000, allocated: 100 };
  const page = {
    items: [
      { id: 1, isDir: false, size: 900, allocated: 0 },
      { id: 2, isDir: false, size: 100, allocated: 60 },
    ],
    moreCount: 3,
    moreSize: 0,
    moreAllocated: 40,
  };
  const rows = visibleRows(root, new Set([0]), new Map([[0, page]]));

  it.each([
    [Measure.Size, [100, 90, 10, 0]],
    [Measure.Allocated, [100, 0, 60, 40]],
  ])('by %s each row is its share of its parent in that measure', (measure, shares) => {
    expect(rows.map((row) => rowShare(row, measure))).toEqual(shares);
  });
});
