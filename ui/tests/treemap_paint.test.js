import { describe, expect, it } from 'vitest';
import { buildModel, FOLDER_GROUP, hitTest, neighbourOf, paintCushions, pathOf, visibleOwnArea } from '../src/treemap_paint.js';

// A 10 x 4 map of /data: folder "a" (left 6 columns) holding f1 (top 2 rows) and f2, whose lower
// right corner is left to a's small items; file "b" on the right.
function answer() {
  return {
    generation: 1,
    id: 0,
    path: '/data',
    size: 100,
    width: 10,
    height: 4,
    crumbs: [{ id: 0, name: '/data' }],
    ids: [0, 5, 9, 6, 7],
    parent: [-1, 0, 0, 1, 1],
    depth: [0, 1, 1, 2, 2],
    group: [FOLDER_GROUP, FOLDER_GROUP, 1, 2, 3],
    x: [0, 0, 6, 0, 0],
    y: [0, 0, 0, 0, 2],
    w: [10, 6, 4, 6, 4],
    h: [4, 4, 4, 2, 2],
    sizes: [100, 60, 40, 30, 20],
    labelAt: [1, 2, 3, 4],
    labels: ['a', 'b', 'f1', 'f2'],
  };
}

describe('the map model', () => {
  const m = buildModel(answer());

  it('finds the deepest rectangle under a point, the folder in its small items, nothing outside', () => {
    const cases = [
      [[0, 0], 'f1'],
      [[5.9, 1.9], 'f1'],
      [[3, 3], 'f2'],
      [[4, 3], 'a'], // a's small items
      [[6, 0], 'b'],
      [[9.99, 3.99], 'b'],
      [[10, 0], undefined],
      [[-1, 2], undefined],
    ];
    for (const [[x, y], name] of cases) expect(m.names[hitTest(m, x, y)], `${x},${y}`).toBe(name);
  });

  it('gives paths below the shown folder with its separator', () => {
    expect(pathOf(m, 4)).toBe('/data/a/f2');
    expect(pathOf(m, 0)).toBe('/data');
    expect(pathOf(buildModel({ ...answer(), path: 'C:\\' }), 3)).toBe('C:\\a\\f1');
    // A name the answer left out (no room for a label): no path from the model.
    expect(pathOf(buildModel({ ...answer(), labelAt: [2, 3, 4], labels: ['b', 'f1', 'f2'] }), 4)).toBeUndefined();
  });

  it('paints only what shows: leaves and folders their children leave uncovered', () => {
    expect(Array.from(visibleOwnArea(m))).toEqual([0, 1, 1, 1, 1]);
  });
});

describe('cushions', () => {
  it('fill every pixel in the group colours, lit from the upper left', () => {
    const m = buildModel(answer());
    const pixels = new Uint8ClampedArray(10 * 4 * 4);
    const colors = Array.from({ length: 10 }, (_, g) => [20 * g + 40, 100, 200]);
    paintCushions(m, pixels, 10, 4, colors);
    const at = (x, y) => Array.from(pixels.slice((y * 10 + x) * 4, (y * 10 + x) * 4 + 4));
    for (let i = 0; i < 40; i += 1) expect(pixels[i * 4 + 3], `alpha of pixel ${i}`).toBe(255);
    // Each pixel's hue is its group's: red channel over blue channel matches the base colour.
    const ratio = (p) => p[0] / p[2];
    expect(ratio(at(1, 0))).toBeCloseTo(colors[2][0] / colors[2][2], 1); // f1
    expect(ratio(at(7, 1))).toBeCloseTo(colors[1][0] / colors[1][2], 1); // b
    expect(ratio(at(5, 3))).toBeCloseTo(colors[FOLDER_GROUP][0] / colors[FOLDER_GROUP][2], 1); // a's small items
    // Within one cushion the upper left is brighter than the lower right.
    expect(at(6, 0)[2]).toBeGreaterThan(at(9, 3)[2]);
  });
});

describe('the arrow keys in the map', () => {
  const m = buildModel(answer());
  const [A, B, F1, F2] = [1, 2, 3, 4];

  it.each([
    [F1, 1, 0, B, 'right of f1: the file beside its folder'],
    [F1, 0, 1, F2, 'below f1: its sibling'],
    [F2, 1, 0, B, "right of f2: past its folder's small items"],
    [B, -1, 0, A, 'left of b: the folder at its own depth'],
    [B, 1, 0, -1, 'right of b: the map ends'],
    [F1, 0, -1, -1, 'above f1: the map ends'],
    [0, 1, 0, 1, 'from the shown folder: its first item'],
  ])('from %i by (%i, %i) to %i: %s', (from, dx, dy, want) => {
    expect(neighbourOf(m, from, dx, dy)).toBe(want);
  });
});
