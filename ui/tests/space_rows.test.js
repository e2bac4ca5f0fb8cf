import { describe, expect, it } from 'vitest';
import { spaceRowsOf, spaceStrip } from '../src/space_rows.js';

const free = { kind: 'free', name: 'Free space', size: 300 };
const unknown = { kind: 'unknown', name: 'Unknown', size: 100, note: 'why' };

describe('spaceStrip', () => {
  it('gives the blocks areas in proportion to the scanned items, stacked down the strip', () => {
    const { width, blocks } = spaceStrip([free, unknown], 600, 1000, 200);
    expect(width).toBe(400); // 400 of 1000 bytes
    expect(blocks.map((b) => [b.row.kind, b.x, b.y, b.w, b.h])).toEqual([
      ['free', 600, 0, 400, 150],
      ['unknown', 600, 150, 400, 50],
    ]);
  });
  it('keeps the items a readable share when most of the drive is free, and drops empty rows', () => {
    const { width, blocks } = spaceStrip([{ ...free, size: 1e9 }, { ...unknown, size: 0 }], 10, 1000, 100);
    expect(width).toBe(700);
    expect(blocks.map((b) => b.row.kind)).toEqual(['free']);
    expect(blocks[0].h).toBe(100);
  });
  it('is nothing without space rows', () => {
    expect(spaceStrip([], 10, 1000, 100)).toEqual({ width: 0, blocks: [] });
  });
});

describe('spaceRowsOf', () => {
  it('reads the rows of the root first page only, and only the known kinds', () => {
    const pages = new Map([[0, { items: [], spaceRows: [free, { kind: 'other' }, unknown] }]]);
    expect(spaceRowsOf({ root: { id: 0 }, pages })).toEqual([free, unknown]);
    expect(spaceRowsOf({ root: { id: 0 }, pages: new Map([[0, { items: [] }]]) })).toEqual([]);
    expect(spaceRowsOf({ root: undefined, pages })).toEqual([]);
  });
});
