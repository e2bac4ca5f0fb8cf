// The treemap's pure parts: the answer of the native layout turned into typed arrays with each
// folder's run of children, the item under a point, and the cushion shading painted pixel by
// pixel into an RGBA buffer. Nothing here touches the document, so it is tested on its own.

/** Group numbers as the native side sends them. */
export const FOLDER_GROUP = 9;

/**
 * The map's model from the `treemap` answer: typed arrays per field, each folder's children as
 * a run (the native layout sends a folder's children together), and the index of every id.
 */
export function buildModel(answer) {
  const n = Array.isArray(answer?.ids) ? answer.ids.length : 0;
  // Typed arrays straight from the parsed arrays (the constructor copies array-likes without
  // going through the iterator protocol).
  const typed = (Type, values) => (Array.isArray(values) && values.length === n ? new Type(values) : new Type(n));
  const names = new Array(n).fill(undefined);
  const labelAt = Array.isArray(answer?.labelAt) ? answer.labelAt : [];
  const labels = Array.isArray(answer?.labels) ? answer.labels : [];
  for (let k = 0; k < labelAt.length && k < labels.length; k += 1) if (labelAt[k] < n) names[labelAt[k]] = String(labels[k]);
  const crumbs = Array.isArray(answer?.crumbs) ? answer.crumbs : [];
  // The shown folder's own name is its last crumb, whatever its room.
  if (n > 0 && crumbs.length > 0) names[0] = String(crumbs[crumbs.length - 1].name);
  const model = {
    generation: answer?.generation,
    rootId: answer?.id,
    path: String(answer?.path ?? ''),
    size: Number(answer?.size ?? 0),
    width: Number(answer?.width ?? 0),
    height: Number(answer?.height ?? 0),
    crumbs,
    n,
    ids: typed(Uint32Array, answer?.ids),
    parent: typed(Int32Array, answer?.parent),
    depth: typed(Uint16Array, answer?.depth),
    group: typed(Uint8Array, answer?.group),
    x: typed(Int32Array, answer?.x),
    y: typed(Int32Array, answer?.y),
    w: typed(Int32Array, answer?.w),
    h: typed(Int32Array, answer?.h),
    sizes: typed(Float64Array, answer?.sizes),
    // What the areas follow, and each item's space on the drive (lengths are `sizes`).
    measure: answer?.measure === 'allocated' ? 'allocated' : 'size',
    allocatedSize: Number(answer?.allocatedSize ?? 0),
    allocated: typed(Float64Array, answer?.allocated),
    // Names of the rectangles with room for a label (and the root); undefined for the others.
    names,
    firstChild: new Int32Array(n).fill(-1),
    childCount: new Int32Array(n),
  };
  const { parent, firstChild, childCount } = model;
  for (let i = 1; i < n; i += 1) {
    const p = parent[i];
    if (p < 0) continue;
    if (childCount[p] === 0) firstChild[p] = i;
    childCount[p] += 1;
  }
  return model;
}

/** The index of the rectangle of item `id`, or -1 when it is not drawn. */
export function indexOfId(m, id) {
  return m && typeof id === 'number' ? m.ids.indexOf(id) : -1;
}

function contains(m, i, px, py) {
  return px >= m.x[i] && py >= m.y[i] && px < m.x[i] + m.w[i] && py < m.y[i] + m.h[i];
}

/** The deepest rectangle under the point (device pixels), or -1 outside the map. */
export function hitTest(m, px, py) {
  if (m.n === 0 || !contains(m, 0, px, py)) return -1;
  let at = 0;
  for (;;) {
    const first = m.firstChild[at];
    const end = first + m.childCount[at];
    let next = -1;
    for (let c = first; c >= 0 && c < end; c += 1) {
      if (contains(m, c, px, py)) {
        next = c;
        break;
      }
    }
    if (next < 0) return at;
    at = next;
  }
}

/** The value of rectangle `i` in the measure its areas follow, and the shown folder's. */
export function measuredOf(m, i) {
  return m.measure === 'allocated' ? m.allocated[i] : m.sizes[i];
}

export function measuredTotal(m) {
  return m.measure === 'allocated' ? m.allocatedSize : m.size;
}

/**
 * The rectangle next to rectangle `i` in a direction (dx, dy: one of them 1 or -1), at the same
 * nesting depth where there is one: found by looking just past its edge, at the middle of that
 * edge, and stepping on over space its own folders show (their small items). -1 when the map
 * ends there. From the shown folder itself (index 0), its first item.
 */
export function neighbourOf(m, i, dx, dy) {
  if (!m || m.n < 2) return -1;
  if (i <= 0 || i >= m.n) return 1;
  const above = new Set(ancestorsOf(m, i));
  let px = dx > 0 ? m.x[i] + m.w[i] : dx < 0 ? m.x[i] - 1 : m.x[i] + Math.floor(m.w[i] / 2);
  let py = dy > 0 ? m.y[i] + m.h[i] : dy < 0 ? m.y[i] - 1 : m.y[i] + Math.floor(m.h[i] / 2);
  for (;;) {
    let j = hitTest(m, px, py);
    if (j < 0) return -1;
    if (!above.has(j)) {
      while (m.depth[j] > m.depth[i] && m.parent[j] >= 0) j = m.parent[j];
      return j;
    }
    px += dx;
    py += dy;
  }
}

/** Indexes of the rectangle's enclosing rectangles, from the map's root down to its folder. */
export function ancestorsOf(m, i) {
  const out = [];
  for (let p = m.parent[i]; p >= 0; p = m.parent[p]) out.push(p);
  return out.reverse();
}

/**
 * The path of a rectangle's item from the names the answer holds (the shown folder's path and
 * the names below it), or undefined when one of them was not sent.
 */
export function pathOf(m, i) {
  const names = [];
  for (let at = i; at > 0; at = m.parent[at]) {
    if (m.names[at] === undefined) return undefined;
    names.push(m.names[at]);
  }
  const base = m.path;
  if (names.length === 0) return base;
  const sep = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  const rest = names.reverse().join(sep);
  return base.endsWith(sep) ? base + rest : base + sep + rest;
}

// Cushion shape: each nesting level adds a ridge of this height, each level lower than the one
// above by the factor, so deep folders still read as bumps inside their parents.
const RIDGE = 0.5;
const RIDGE_FACTOR = 0.75;
// Light from the upper left, mostly from the front; ambient and direct parts of the light.
const LIGHT = (() => {
  const v = [-1, -1.6, 7];
  const len = Math.hypot(...v);
  return v.map((c) => c / len);
})();
const AMBIENT = 0.5;
const DIRECT = 0.55;

/**
 * The cushion of every rectangle: a parabola across each axis, summed over the rectangle and its
 * folders (4 coefficients per rectangle: x², x, y², y).
 */
export function cushionCoefficients(m) {
  const c = new Float64Array(m.n * 4);
  for (let i = 0; i < m.n; i += 1) {
    const p = m.parent[i];
    if (p >= 0) {
      c[i * 4] = c[p * 4];
      c[i * 4 + 1] = c[p * 4 + 1];
      c[i * 4 + 2] = c[p * 4 + 2];
      c[i * 4 + 3] = c[p * 4 + 3];
    }
    const h = RIDGE * RIDGE_FACTOR ** m.depth[i];
    const x1 = m.x[i];
    const x2 = x1 + m.w[i];
    const y1 = m.y[i];
    const y2 = y1 + m.h[i];
    if (x2 > x1) {
      c[i * 4] -= (4 * h) / (x2 - x1);
      c[i * 4 + 1] += (4 * h * (x2 + x1)) / (x2 - x1);
    }
    if (y2 > y1) {
      c[i * 4 + 2] -= (4 * h) / (y2 - y1);
      c[i * 4 + 3] += (4 * h * (y2 + y1)) / (y2 - y1);
    }
  }
  return c;
}

/**
 * Which rectangles show any of their own area: every one without children, and a folder whose
 * children leave part of it uncovered (its small items, folded into it).
 */
export function visibleOwnArea(m) {
  const covered = new Float64Array(m.n);
  for (let i = 1; i < m.n; i += 1) covered[m.parent[i]] += m.w[i] * m.h[i];
  const shows = new Uint8Array(m.n);
  for (let i = 0; i < m.n; i += 1) shows[i] = m.w[i] > 0 && m.h[i] > 0 && covered[i] < m.w[i] * m.h[i] ? 1 : 0;
  return shows;
}

/**
 * Paints the shaded map into `pixels` (an ImageData's data: RGBA bytes, `width` wide) with one
 * base colour per group ([r, g, b] each). Every pixel is shaded once: rectangles are taken from
 * the last to the first, so an item comes before the folders that hold it, and a folder only
 * fills the pixels its items left (the area of its small items). A folder its children cover
 * entirely is skipped outright.
 */
export function paintCushions(m, pixels, width, height, colors) {
  const out = new Uint32Array(pixels.buffer, pixels.byteOffset, width * height);
  const coeff = cushionCoefficients(m);
  const shows = visibleOwnArea(m);
  const done = new Uint8Array(width * height);
  // Per column of the rectangle at hand: the x part of the normal's dot product and its square.
  const colLight = new Float64Array(width);
  const colSquare = new Float64Array(width);
  const [lx, ly, lz] = LIGHT;
  for (let i = m.n - 1; i >= 0; i -= 1) {
    if (!shows[i]) continue;
    const leaf = m.firstChild[i] < 0;
    const base = colors[m.group[i]] ?? colors[0];
    const r = base[0];
    const g = base[1];
    const b = base[2];
    const x0 = Math.max(0, m.x[i]);
    const y0 = Math.max(0, m.y[i]);
    const x1 = Math.min(width, m.x[i] + m.w[i]);
    const y1 = Math.min(height, m.y[i] + m.h[i]);
    const ax2 = coeff[i * 4];
    const ax1 = coeff[i * 4 + 1];
    const ay2 = coeff[i * 4 + 2];
    const ay1 = coeff[i * 4 + 3];
    for (let x = x0; x < x1; x += 1) {
      const nx = -(2 * ax2 * (x + 0.5) + ax1);
      colLight[x] = nx * lx;
      colSquare[x] = nx * nx;
    }
    for (let y = y0; y < y1; y += 1) {
      const ny = -(2 * ay2 * (y + 0.5) + ay1);
      const nyl = ny * ly + lz;
      const ny2 = ny * ny + 1;
      const row = y * width;
      for (let x = x0; x < x1; x += 1) {
        const at = row + x;
        if (!leaf && done[at] !== 0) continue;
        done[at] = 1;
        const cos = (colLight[x] + nyl) / Math.sqrt(colSquare[x] + ny2);
        const light = AMBIENT + (cos > 0 ? DIRECT * cos : 0);
        const cr = r * light;
        const cg = g * light;
        const cb = b * light;
        // Little-endian RGBA as one word; the platforms this runs on are little-endian.
        out[at] = 0xff000000 | ((cb > 255 ? 255 : cb) << 16) | ((cg > 255 ? 255 : cg) << 8) | (cr > 255 ? 255 : cr);
      }
    }
  }
}
