import { describe, expect, it } from 'vitest';
import { progressPercent, squarify } from '../src/partial_layout.js';

describe('progressPercent', () => {
  it('is the space on disk found against the drive used space, kept within 0 to 100', () => {
    expect(progressPercent({ allocated: 250, volumeUsed: 1000 })).toBe(25);
    // Links counted twice during the walk, or a drive that filled meanwhile: never past 100.
    expect(progressPercent({ allocated: 1500, volumeUsed: 1000 })).toBe(100);
  });
  it('is undefined where the used space is not known', () => {
    for (const p of [undefined, {}, { allocated: 5 }, { allocated: 5, volumeUsed: 0 }]) {
      expect(progressPercent(p)).toBeUndefined();
    }
  });
});

describe('squarify', () => {
  const area = (r) => r.w * r.h;
  it('fills the box with areas in proportion, no two rectangles overlapping', () => {
    const values = [600, 200, 100, 60, 30, 10];
    const rects = squarify(values, 10, 20, 300, 200);
    const total = values.reduce((a, b) => a + b, 0);
    rects.forEach((r, i) => {
      expect(area(r)).toBeCloseTo((values[i] / total) * 300 * 200, 6);
      expect(r.x).toBeGreaterThanOrEqual(10 - 1e-9);
      expect(r.y).toBeGreaterThanOrEqual(20 - 1e-9);
      expect(r.x + r.w).toBeLessThanOrEqual(310 + 1e-9);
      expect(r.y + r.h).toBeLessThanOrEqual(220 + 1e-9);
    });
    for (let i = 0; i < rects.length; i += 1)
      for (let j = i + 1; j < rects.length; j += 1) {
        const a = rects[i];
        const b = rects[j];
        const overlapW = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
        const overlapH = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
        expect(overlapW <= 1e-9 || overlapH <= 1e-9).toBe(true);
      }
  });
  it('keeps rectangles near square rather than slicing thin strips', () => {
    const rects = squarify([1, 1, 1, 1], 0, 0, 100, 100);
    for (const r of rects) expect(Math.max(r.w / r.h, r.h / r.w)).toBeLessThanOrEqual(1.0001);
  });
  it('leaves out what takes no room, and draws nothing in an empty box', () => {
    expect(squarify([5, 0, 5], 0, 0, 10, 10)[1]).toBeUndefined();
    expect(squarify([0, 0], 0, 0, 10, 10)).toEqual([undefined, undefined]);
    expect(squarify([5], 0, 0, 0, 10)).toEqual([undefined]);
  });
});
