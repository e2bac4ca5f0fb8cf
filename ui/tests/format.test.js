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
  onDiskText,
  percentOf,
  systemSpaceText,
  unmountedText,
  usedPercent,
} from '../src/format.js';
import { placeMenu } from '../src/place.js';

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

describe('systemSpaceText', () => {
  it.each([
    [{ systemBytes: 12_897_485 }, ' · System space: 12.3 MB'],
    [{ systemBytes: 0 }, ' · System space: 0 B'],
    [{}, ''],
    [{ systemBytes: null }, ''],
    [undefined, ''],
  ])('%j', (root, text) => {
    expect(systemSpaceText(root)).toBe(text);
  });
});

describe('unmountedText', () => {
  it.each([
    [{ unmountedNtfs: true, volumeBytes: 512 * 1024 * 1024 }, 'NTFS, not mounted · 512 MB'],
    [{ unmountedNtfs: true }, 'NTFS, not mounted'],
  ])('%j', (drive, text) => {
    expect(unmountedText(drive)).toBe(text);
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
