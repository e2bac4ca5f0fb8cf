// The scan view's pure parts: the share of the drive found so far, and the squarified layout of
// the scanned folder's children for its map. Nothing here touches the document.

/**
 * The scan's share of the drive's used space, 0 to 100, or undefined when the payload does not
 * say how much is used (a folder that is not a drive root).
 */
export function progressPercent(p) {
  if (!p || typeof p.volumeUsed !== 'number' || p.volumeUsed <= 0 || typeof p.allocated !== 'number') return undefined;
  return Math.max(0, Math.min(100, (p.allocated / p.volumeUsed) * 100));
}

/**
 * Squarified rectangles for `values` (largest first) filling the box; one {x, y, w, h} per value
 * in the same order, nothing for a value of 0.
 */
export function squarify(values, x, y, w, h) {
  const out = values.map(() => undefined);
  const total = values.reduce((s, v) => s + (v > 0 ? v : 0), 0);
  if (total <= 0 || w <= 0 || h <= 0) return out;
  const scale = (w * h) / total;
  let box = { x, y, w, h };
  let row = [];
  let rowSum = 0;
  const worst = (sum, min, max, side) => {
    const s2 = sum * sum;
    return Math.max((side * side * max) / s2, s2 / (side * side * min));
  };
  const place = () => {
    const horizontal = box.w >= box.h; // lay the row along the shorter side
    const side = horizontal ? box.h : box.w;
    const thick = rowSum / side;
    let at = horizontal ? box.y : box.x;
    for (const i of row) {
      const len = (values[i] * scale) / thick;
      out[i] = horizontal ? { x: box.x, y: at, w: thick, h: len } : { x: at, y: box.y, w: len, h: thick };
      at += len;
    }
    box = horizontal
      ? { x: box.x + thick, y: box.y, w: box.w - thick, h: box.h }
      : { x: box.x, y: box.y + thick, w: box.w, h: box.h - thick };
    row = [];
    rowSum = 0;
  };
  for (let i = 0; i < values.length; i += 1) {
    if (!(values[i] > 0)) continue;
    const a = values[i] * scale;
    const side = Math.min(box.w, box.h);
    if (row.length > 0) {
      const areas = row.map((j) => values[j] * scale);
      const before = worst(rowSum, Math.min(...areas), Math.max(...areas), side);
      const after = worst(rowSum + a, Math.min(a, ...areas), Math.max(a, ...areas), side);
      if (after > before) place();
    }
    row.push(i);
    rowSum += a;
  }
  if (row.length > 0) place();
  return out;
}
