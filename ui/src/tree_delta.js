// Bringing the tree the page holds in line with a change of the stored tree, from the change's
// delta alone: records replaced where their ids match, removed subtrees dropped with everything
// held below them, the children held of each changed folder put in the order the native side
// keeps, new items placed where they sort. Only a folder whose rows held cannot be put in order
// from what the page knows (a child now belongs among the children it does not hold) is named
// for a fresh first page. Pure: the tree given is not changed.

/** @typedef {import('./records.js').NodeRecord} NodeRecord */
/** @typedef {import('./records.js').ChildPage} ChildPage */
/** @typedef {import('./records.js').TreeDelta} TreeDelta */

/**
 * The part of the page's state a delta changes.
 * @typedef {object} HeldTree
 * @property {number} generation
 * @property {NodeRecord} root
 * @property {Map<number, ChildPage>} pages first pages (and the pages after them) by folder id
 * @property {Set<number>} expanded
 * @property {number|string|undefined} selected a node id, or a "more" row's key
 * @property {'size'|'allocated'} measure the order of every child list
 */

/**
 * @typedef {HeldTree & {refetch: number[]}} DeltaOutcome
 * `refetch`: folders whose first page must be asked for again; their rows held stay meanwhile.
 */

// A lossy name (bytes that were not text) cannot be ordered against another: its bytes are gone.
const LOST = '\uFFFD';

/**
 * Compares two texts by code point, as the native side compares names by their UTF-8 bytes.
 * @returns {number} < 0, 0 or > 0
 */
export function compareNames(a, b) {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    // Below the surrogates code units order as code points; a surrogate pair stands for a code
    // point above every unit of the basic plane.
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    if (xs === ys) return x - y;
    return xs ? 1 : -1;
  }
  return a.length - b.length;
}

function measureOf(record, measure) {
  const v = measure === 'allocated' ? record.allocated : record.size;
  return typeof v === 'number' ? v : 0;
}

/**
 * The tree's order of two records: the larger measure first, then the name. `undefined` when
 * the order rests on a name that lost its bytes.
 */
function order(a, b, measure) {
  const d = measureOf(b, measure) - measureOf(a, measure);
  if (d !== 0) return d;
  const an = String(a.name ?? '');
  const bn = String(b.name ?? '');
  if (an.includes(LOST) || bn.includes(LOST)) return undefined;
  return compareNames(an, bn);
}

/** Sorts records in the tree's order; false when some pair cannot be ordered. */
function sortRecords(items, measure) {
  let known = true;
  items.sort((a, b) => {
    const c = order(a, b, measure);
    if (c === undefined) {
      known = false;
      return 0;
    }
    return c;
  });
  return known;
}

/**
 * Two lists in the tree's order as one, in that order; undefined when some pair met cannot be
 * ordered.
 */
function merge(a, b, measure) {
  if (b.length === 0) return a;
  const out = new Array(a.length + b.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < a.length && j < b.length) {
    const c = order(a[i], b[j], measure);
    if (c === undefined) return undefined;
    out[k++] = c <= 0 ? a[i++] : b[j++];
  }
  while (i < a.length) out[k++] = a[i++];
  while (j < b.length) out[k++] = b[j++];
  return out;
}

/** Adds to `out` the id `id` and the ids of every item held below it. */
function collectHeld(pages, id, out) {
  const stack = [id];
  while (stack.length > 0) {
    const at = stack.pop();
    if (out.has(at)) continue;
    out.add(at);
    const page = pages.get(at);
    if (!page || !Array.isArray(page.items)) continue;
    for (const item of page.items) {
      if (item.isDir) stack.push(item.id);
      else out.add(item.id);
    }
  }
}

/**
 * The tree after `delta`, or the tree itself (with no refetch) when the delta is of another
 * generation or absent.
 * @param {HeldTree} tree
 * @param {TreeDelta|null|undefined} delta
 * @returns {DeltaOutcome}
 */
export function applyDelta(tree, delta) {
  if (!delta || typeof delta !== 'object' || !tree.root || delta.generation !== tree.generation) {
    return { ...tree, refetch: [] };
  }
  const measure = tree.measure;
  const changed = Array.isArray(delta.changed) ? delta.changed : [];
  const removedTops = Array.isArray(delta.removed) ? delta.removed : [];
  const reordered = new Map((Array.isArray(delta.reordered) ? delta.reordered : []).map((r) => [r.id, r.childCount]));
  const freshPages = Array.isArray(delta.pages) ? delta.pages : [];

  const pages = new Map(tree.pages);
  let expanded = tree.expanded;
  let selected = tree.selected;

  // Removed subtrees: the tops leave their folders' pages below; everything held under them
  // goes now, so that an id given back and taken by a later item finds nothing of the old one.
  const removed = new Set(removedTops);
  const gone = new Set();
  for (const id of removedTops) collectHeld(tree.pages, id, gone);
  if (gone.size > 0) {
    expanded = new Set(expanded);
    for (const id of gone) {
      pages.delete(id);
      expanded.delete(id);
    }
    if (gone.has(selected) || (typeof selected === 'string' && gone.has(Number(selected.slice('more-'.length))))) {
      selected = undefined;
    }
  }

  // The records by their folder; the root's own record.
  const byParent = new Map();
  const byId = new Map();
  let root = tree.root;
  for (const record of changed) {
    if (!record || typeof record !== 'object') continue;
    byId.set(record.id, record);
    if (record.id === root.id) {
      root = record;
      continue;
    }
    const parent = record.parentId;
    if (parent === undefined || parent === null) continue;
    if (!byParent.has(parent)) byParent.set(parent, []);
    byParent.get(parent).push(record);
  }

  // Folders whose first page stands in for their changed children.
  const replaced = new Set();
  for (const fresh of freshPages) {
    if (!fresh || typeof fresh !== 'object' || gone.has(fresh.id)) continue;
    if (!pages.has(fresh.id) && !expanded.has(fresh.id)) continue; // nothing of it is held
    const { id, ...page } = fresh;
    pages.set(id, page);
    replaced.add(id);
  }

  // The folders whose rows held may change: those with changed or new children, reordered
  // ones, and changed folders (their "more" rows).
  const touched = new Set([...byParent.keys(), ...reordered.keys()]);
  for (const record of changed) if (record && record.isDir) touched.add(record.id);
  // The record a folder had before, where the page held it: the root, or in its parent's page.
  const before = (record) => {
    if (record.id === tree.root.id) return tree.root;
    const items = tree.pages.get(record.parentId)?.items;
    return Array.isArray(items) ? items.find((item) => item.id === record.id) : undefined;
  };
  const refetch = [];

  for (const id of touched) {
    if (replaced.has(id) || gone.has(id)) continue;
    const page = pages.get(id);
    if (!page || !Array.isArray(page.items)) continue;
    const incoming = byParent.get(id) ?? [];
    const partial = page.moreCount > 0;
    // The last child held before the change; a page never ends in its "more" row with no child.
    const boundary = page.items[page.items.length - 1];
    if (partial && !boundary) {
      pages.delete(id);
      continue;
    }
    let ambiguous = false;
    let dSize = 0;
    let dAllocated = 0;
    // The children that kept their records keep their order among themselves; those changed
    // and the new ones are placed among them.
    const stay = [];
    const moved = [];
    const found = new Set();
    for (const item of page.items) {
      if (removed.has(item.id)) {
        dSize -= measureOf(item, 'size');
        dAllocated -= measureOf(item, 'allocated');
        continue;
      }
      const now = byId.get(item.id);
      if (!now) {
        stay.push(item);
        continue;
      }
      found.add(item.id);
      dSize += measureOf(now, 'size') - measureOf(item, 'size');
      dAllocated += measureOf(now, 'allocated') - measureOf(item, 'allocated');
      moved.push(now);
    }
    const newcomers = incoming.filter((record) => !found.has(record.id));
    if (partial) {
      // The children not held all sort after the last one held before the change; what sorts
      // there now may belong among them, which only a fresh page can say. A child not held
      // that changed stays among them unless it now sorts before that boundary.
      for (const record of moved) {
        const c = order(record, boundary, measure);
        if (c === undefined || c > 0 || (c === 0 && record.id !== boundary.id)) ambiguous = true;
      }
      for (const record of newcomers) {
        const c = order(record, boundary, measure);
        if (c === undefined || c <= 0) ambiguous = true;
      }
    } else {
      moved.push(...newcomers);
    }
    if (!sortRecords(moved, measure)) ambiguous = true;
    const merged = merge(stay, moved, measure);
    if (!merged) ambiguous = true;
    const items = merged ?? [...stay, ...moved];

    let moreCount = 0;
    let moreSize = 0;
    let moreAllocated = 0;
    if (partial) {
      // The folder's own change less that of the children held is what changed among the rest.
      const now = byId.get(id);
      const was = now ? before(now) : undefined;
      if (now && !was) {
        // Its record was not held, so no row shows it: the page goes, to be asked when shown.
        pages.delete(id);
        continue;
      }
      const grew = (m) => (now ? measureOf(now, m) - measureOf(was, m) : 0);
      moreCount = reordered.has(id) ? reordered.get(id) - items.length : page.moreCount;
      moreSize = (page.moreSize ?? 0) + grew('size') - dSize;
      moreAllocated = (page.moreAllocated ?? 0) + grew('allocated') - dAllocated;
      if (moreCount < 0 || moreSize < 0 || moreAllocated < 0) ambiguous = true;
      // No child left to show before the "more" row: the page shows the first ones again.
      if (items.length === 0 && moreCount > 0) ambiguous = true;
      if (moreCount <= 0) {
        moreCount = 0;
        moreSize = 0;
        moreAllocated = 0;
      }
    } else if (reordered.has(id) && reordered.get(id) !== items.length) {
      ambiguous = true; // a child the page was not told about
    }
    pages.set(id, { ...page, items, moreCount, moreSize, moreAllocated });
    if (ambiguous) refetch.push(id);
  }

  return { generation: tree.generation, root, pages, expanded, selected, measure, refetch };
}
