import { describe, expect, it } from 'vitest';
import {
  BYTE_UNITS,
  driveName,
  driveOfPath,
  escapeHtml,
  formatBytes,
  formatCount,
  formatDate,
  isSaturatedSize,
  Measure,
  onDiskText,
  pageRows,
  percentOf,
  placeMenu,
  rowIndex,
  rowShare,
  usedPercent,
  visibleRows,
} from '../src/view.js';

describe('formatBytes', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    [-Infinity, '—'],
    [-1, '—'],
    ['1024', '—'],
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1152, '1.13 KB'], // exactly 1.125: half away from zero
    [1536, '1.50 KB'],
    [10240, '10.0 KB'],
    [102348, '99.9 KB'],
    [102349, '100.0 KB'], // decimals chosen before rounding
    [1048575, '1024 KB'],
    [1048576, '1.00 MB'],
    [5 * 2 ** 30, '5.00 GB'],
    [512 * 2 ** 30, '512 GB'],
    [2 ** 40, '1.00 TB'],
    [2 ** 60, '1024 PB'],
    [2 ** 61, '2048 PB'],
    [2 ** 64 - 2048, '16384 PB'], // the largest number below 2^64: a real total, shown plainly
    [2 ** 64, '≥ 16384 PB'],
    [1e40, '≥ 16384 PB'],
  ])('%s gives %s', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });

  it('keeps trailing zeros', () => {
    expect(formatBytes(10 * 2 ** 20)).toBe('10.0 MB');
  });

  // Sizes arrive as JSON numbers; the native side's saturated total is 2^64 - 1.
  it.each([
    ['18446744073709551615', true, '≥ 16384 PB'],
    ['18446744073709551000', true, '≥ 16384 PB'], // within 1 KiB of it: the same number here
    ['18446744073709549568', false, '16384 PB'],
    ['9223372036854775808', false, '8192 PB'],
  ])('a size of %s read from JSON: saturated %s, shown as %s', (json, saturated, text) => {
    const { size } = JSON.parse(`{"size":${json}}`);
    expect(isSaturatedSize(size)).toBe(saturated);
    expect(formatBytes(size)).toBe(text);
  });

  it('names the six units in order', () => {
    expect(BYTE_UNITS).toEqual(['B', 'KB', 'MB', 'GB', 'TB', 'PB']);
  });
});

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [12345678, '12,345,678'],
    [-5, '0'],
    [2.5, '3'],
    [2.4, '2'],
    [-0.4, '0'],
    [2 ** 64, '18,446,744,073,709,551,616'],
    [NaN, '0'],
    [undefined, '0'],
  ])('%s gives %s', (value, text) => {
    expect(formatCount(value)).toBe(text);
  });
});

describe('percentOf', () => {
  it.each([
    [0, 10, 0],
    [10, 0, 0],
    [-1, 10, 0],
    [1, -10, 0],
    [1, 3, 33.3],
    [2, 3, 66.7],
    [1, 2000, 0.1], // 0.05 rounds up
    [1, 20001, 0],
    [150, 100, 100],
    [100, 100, 100],
    [85, 200, 42.5],
    [NaN, 10, 0],
    [1, NaN, 0],
  ])('(%s, %s) gives %s', (part, whole, result) => {
    expect(percentOf(part, whole)).toBe(result);
  });

  it('gives the children of a saturated folder their share of its least value, not 100 % each', () => {
    // Three 8 EiB files: the folder's total stays at 2^64 - 1 rather than wrapping to 8 EiB.
    const { items, root } = JSON.parse(
      '{"root":{"size":18446744073709551615},"items":[{"size":9223372036854775808},' +
        '{"size":9223372036854775808},{"size":9223372036854775808}]}',
    );
    expect(items.map((child) => percentOf(child.size, root.size))).toEqual([50, 50, 50]);
    expect(percentOf(root.size, root.size)).toBe(100);
  });
});

describe('usedPercent', () => {
  it.each([
    [{ total: 100, free: 5 }, 95],
    [{ total: 1000, free: 100 }, 90],
    [{ total: 1000, free: 101 }, 89.9],
    [{ total: 0, free: 0 }, undefined],
    [{ total: -1, free: 0 }, undefined],
    [{ total: 100, free: null }, undefined],
    [{ total: 100 }, undefined],
    [{ total: null, free: 5 }, undefined],
    [{ total: 100, free: 150 }, 0],
  ])('%o gives %s', (drive, result) => {
    expect(usedPercent(drive)).toBe(result);
  });
});

describe('driveName', () => {
  it.each([
    [{ root: 'C:\\', label: '', kind: 'fixed' }, 'Local Disk (C:)'],
    [{ root: 'E:\\', label: 'Backup', kind: 'removable' }, 'Backup (E:)'],
    [{ root: 'D:', label: '', kind: 'optical' }, 'Optical Drive (D:)'],
    [{ root: 'F:\\', label: '', kind: 'removable' }, 'Removable Drive (F:)'],
    [{ root: 'Z:\\', label: '', kind: 'network' }, 'Network Drive (Z:)'],
    [{ root: 'R:\\', label: '', kind: 'ram' }, 'RAM Disk (R:)'],
    [{ root: 'X:\\', label: '', kind: 'other' }, 'Drive (X:)'],
    [{ root: '/', label: '', kind: 'fixed' }, 'Local Disk (/)'],
    [{ root: '/media/usb', label: 'STICK', kind: 'removable' }, 'STICK (/media/usb)'],
    [{ root: 'C:\\\\', label: '', kind: 'fixed' }, 'Local Disk (C:\\)'], // only one backslash goes
  ])('%o gives %s', (drive, name) => {
    expect(driveName(drive)).toBe(name);
  });
});

describe('formatDate', () => {
  it.each([[undefined], [null], [NaN], [Infinity], [9e15]])('%s gives an empty text', (value) => {
    expect(formatDate(value)).toBe('');
  });

  it('writes local time to the minute with zero padding', () => {
    const ms = new Date(2024, 2, 7, 9, 5, 59, 999).getTime();
    expect(formatDate(ms)).toBe('2024-03-07 09:05');
    expect(formatDate(new Date(1999, 11, 31, 23, 59).getTime())).toBe('1999-12-31 23:59');
  });

  it('uses the machine time zone, not UTC', () => {
    // 2024-03-07 09:05 UTC; whatever the zone, the text must match the local clock.
    const ms = Date.UTC(2024, 2, 7, 9, 5);
    const d = new Date(ms);
    const pad = (n) => String(n).padStart(2, '0');
    const expected = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
    expect(formatDate(ms)).toBe(expected);
  });
});

describe('escapeHtml', () => {
  it('replaces all five characters', () => {
    expect(escapeHtml(`a & b < c > d " e ' f`)).toBe('a &amp; b &lt; c &gt; d &quot; e &#39; f');
  });

  it('escapes an existing entity again', () => {
    expect(escapeHtml('&amp;')).toBe('&amp;amp;');
  });

  it('neutralises markup in a file name', () => {
    expect(escapeHtml('<img src=x onerror="alert(1)">')).toBe('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;');
  });

  it.each([
    [undefined, ''],
    [null, ''],
    [42, '42'],
  ])('%s gives %j', (value, text) => {
    expect(escapeHtml(value)).toBe(text);
  });
});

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

describe('placeMenu', () => {
  it.each([
    ['fits right and below', [10, 10, 200, 300, 800, 600], { left: 10, top: 10 }],
    ['flips left and up near the corner', [700, 500, 200, 300, 800, 600], { left: 500, top: 200 }],
    ['keeps the margin at the origin', [0, 0, 200, 300, 800, 600], { left: 4, top: 4 }],
    ['near margin wins for a menu wider than the window', [10, 10, 900, 300, 800, 600], { left: 4, top: 10 }],
    ['exactly touching the margin still fits', [596, 296, 200, 300, 800, 600], { left: 596, top: 296 }],
    ['one pixel over flips', [597, 297, 200, 300, 800, 600], { left: 397, top: 4 }],
    ['flipped past the near edge is pushed back in', [150, 10, 200, 300, 300, 600], { left: 4, top: 10 }],
  ])('%s', (_, args, place) => {
    expect(placeMenu(...args)).toEqual(place);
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

describe('driveOfPath', () => {
  const drives = [{ root: '/' }, { root: '/home' }, { root: '/media/usb/' }, { root: 'C:\\' }];
  it.each([
    ['/home/ann/photos', '/home'],
    ['/home', '/home'],
    ['/homework/x', '/'],
    ['/media/usb/a', '/media/usb/'],
    ['/', '/'],
    ['C:\\Data', 'C:\\'],
    ['D:\\Data', undefined],
    ['', undefined],
  ])('%s lies on %s', (path, root) => {
    expect(driveOfPath(path, drives)?.root).toBe(root);
  });
});

describe('onDiskText', () => {
  it.each([
    [1024, { total: 4096, free: 2048 }, "1.00 KB on disk, 50.0 % of the drive's used space"],
    [0, { total: 4096, free: 0 }, "0 B on disk, 0.0 % of the drive's used space"],
    [1024, undefined, '1.00 KB on disk'],
    [1024, { total: 4096, free: 4096 }, '1.00 KB on disk'],
    [1024, { total: null, free: null }, '1.00 KB on disk'],
  ])('%s against %j', (allocated, drive, text) => {
    expect(onDiskText(allocated, drive)).toBe(text);
  });
});
