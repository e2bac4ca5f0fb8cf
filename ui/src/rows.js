// The size tree as a flat list of rows: each open folder's loaded children below it in page
// order, closed by a "more" row for the children the page left out, and each row's share of its
// parent in the measure the page follows. Pure: records in, rows out.
import { percentOf } from './format.js';

/**
 * The rows of one folder's children share one set: its size is the children shown plus the
 * "more" row, so that a further page grows the set of every row already shown in one write.
 */
class Row {
  /** Number of rows in this row's set (its folder's children shown, and the "more" row). */
  get setSize() {
    return this.set.size;
  }
}

class NodeRow extends Row {
  constructor(node, depth, parentSize, parentAllocated, expanded, loading, pos, set) {
    super();
    this.kind = 'node';
    this.node = node;
    this.depth = depth;
    this.parentSize = parentSize;
    this.parentAllocated = parentAllocated;
    this.expanded = expanded;
    this.loading = loading;
    this.pos = pos;
    this.set = set;
  }
}

class MoreRow extends Row {
  constructor(parent, page, depth, set) {
    super();
    this.kind = 'more';
    this.parentId = parent.id;
    this.depth = depth;
    this.count = page.moreCount;
    this.size = page.moreSize;
    this.allocated = page.moreAllocated;
    this.parentSize = parent.size;
    this.parentAllocated = parent.allocated;
    this.loading = false;
    this.pos = set.size;
    this.set = set;
  }
}

/**
 * Flattens the tree into the rows on screen: pre-order, each open folder's loaded page below it,
 * closed by one "more" row when the page left children out. Each row carries its place among
 * its siblings on screen (`pos` from 1 of `setSize`). `base` places `root` inside a bigger
 * tree: its depth, its parent's size and its own place (`set`, or a `setSize` of its own).
 */
export function visibleRows(root, expanded, pages, base = {}) {
  if (!root || typeof root !== 'object') return [];
  const entry = {
    node: root,
    depth: base.depth ?? 0,
    parentSize: base.parentSize ?? root.size,
    parentAllocated: base.parentAllocated ?? root.allocated,
    pos: base.pos ?? 1,
    set: base.set ?? { size: base.setSize ?? 1 },
  };
  return walkRows([entry], expanded, pages);
}

/**
 * The rows of a loaded page of `parent` (at `depth`) from its item `from` on, with the folders
 * among them that are open, and its "more" row. `set`, when given, is the set of the rows of
 * the page already shown; it takes the page's size.
 */
export function pageRows(parent, page, depth, from, expanded, pages, set) {
  const stack = [];
  pushPage(stack, parent, page, depth, from, set);
  return walkRows(stack, expanded, pages);
}

/**
 * A row of an item that was in the folder in a compared scan and is gone now: shown after the
 * folder's children, never the subject of an item action. `gone` is { name, isDir, size,
 * allocated, files, dirs, modified } as the compared scan had it.
 */
class GoneRow extends Row {
  constructor(parent, gone, depth, pos, set) {
    super();
    this.kind = 'gone';
    this.parentId = parent.id;
    this.gone = gone;
    this.key = `gone-${parent.id}-${gone.name}`;
    this.depth = depth;
    this.parentSize = parent.size;
    this.parentAllocated = parent.allocated;
    this.loading = false;
    this.pos = pos;
    this.set = set;
  }
}

/**
 * What another part of the page adds to the rows of a folder's children (compare mode):
 * `order(folderId, items)` the items in the order to show (the same array when unchanged), and
 * `gone(folderId)` the gone items to list after them. None: the page's order, nothing added.
 */
let rowExtras;
export function setRowExtras(extras) {
  rowExtras = extras;
}

function pushPage(stack, node, page, depth, from = 0, set = { size: 0 }) {
  let items = Array.isArray(page.items) ? page.items : [];
  if (rowExtras) {
    // Rows already shown keep their places; the ones after them are ordered among themselves.
    const ordered = rowExtras.order(node.id, items.slice(from));
    if (ordered !== undefined) items = from === 0 ? ordered : [...items.slice(0, from), ...ordered];
  }
  const gone = rowExtras ? rowExtras.gone(node.id) ?? [] : [];
  const more = page.moreCount > 0;
  set.size = items.length + (more ? 1 : 0);
  // The "more" row takes its place before the gone rows join the set.
  const moreRow = more ? new MoreRow(node, page, depth, set) : undefined;
  const shown = set.size;
  set.size += gone.length;
  for (let g = gone.length - 1; g >= 0; g -= 1) stack.push({ more: new GoneRow(node, gone[g], depth, shown + g + 1, set) });
  if (moreRow) stack.push({ more: moreRow });
  for (let i = items.length - 1; i >= from; i -= 1) {
    stack.push({ node: items[i], depth, parentSize: node.size, parentAllocated: node.allocated, pos: i + 1, set });
  }
}

function walkRows(stack, expanded, pages) {
  const rows = [];
  const isOpenSet = expanded && typeof expanded.has === 'function' ? (id) => expanded.has(id) : () => false;
  const pageOf = pages && typeof pages.get === 'function' ? (id) => pages.get(id) : () => undefined;
  const seen = new Set(); // guards against a malformed page that lists an ancestor again

  // Explicit stack instead of recursion: a deep chain of open folders must not exhaust it.
  // Each entry is either a node to visit or a "more" row to emit after a folder's block.
  while (stack.length > 0) {
    const entry = stack.pop();
    if (entry.more) {
      rows.push(entry.more);
      continue;
    }
    const { node, depth, parentSize, parentAllocated, pos, set } = entry;
    if (!node || typeof node !== 'object' || seen.has(node.id)) continue;
    seen.add(node.id);
    const open = Boolean(node.isDir && node.hasChildren && isOpenSet(node.id));
    const page = open ? pageOf(node.id) : undefined;
    rows.push(new NodeRow(node, depth, parentSize, parentAllocated, open, open && !page, pos, set));
    if (page) pushPage(stack, node, page, depth + 1);
  }
  return rows;
}

/** Index of the node row for id; -1 for no id, or when no node row carries it. */
export function rowIndex(rows, id) {
  if (id === undefined || id === null || !Array.isArray(rows)) return -1;
  return rows.findIndex((row) => row?.kind === 'node' && row.node?.id === id);
}

/** The measure the shares and the order follow: a record's length ("size") or its space on disk ("allocated"). */
export const Measure = Object.freeze({ Size: 'size', Allocated: 'allocated' });

/** A record's (or a "more" row's) value in `measure`. */
export function measureOf(item, measure) {
  return measure === Measure.Allocated ? item?.allocated : item?.size;
}

/** A row's share of its parent in `measure`, in percent. */
export function rowShare(row, measure) {
  const own = row.kind === 'more' ? row : row.node;
  const whole = measure === Measure.Allocated ? row.parentAllocated : row.parentSize;
  return percentOf(measureOf(own, measure), whole);
}
