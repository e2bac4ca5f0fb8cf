// The page's state and its only writer. Everything the page knows (the drives, the tree held,
// the selection, the flags of what runs, the lists' answers) lives in `state`, which other
// modules read and never write: each change goes through one of the functions below, and each
// tells the subscribers (the renderer) once it is done. Controllers call these after the native
// side answered; views read `state` and draw.
//
// The rows on screen are part of the state, kept by this module alongside the tree: a flat
// array changed by splicing one folder's block, so that opening a folder costs its own rows and
// not all rows open; a new tree or a delta builds them anew.
import { pageRows, rowIndex, visibleRows } from './rows.js';
import { applyDelta } from './tree_delta.js';

/** @typedef {import('./records.js').NodeRecord} NodeRecord */
/** @typedef {import('./records.js').ChildPage} ChildPage */
/** @typedef {import('./records.js').DriveRecord} DriveRecord */
/** @typedef {import('./records.js').ProgressPayload} ProgressPayload */
/** @typedef {import('./records.js').ScanResult} ScanResult */
/** @typedef {import('./records.js').TreeDelta} TreeDelta */

const data = {
  /** @type {DriveRecord[]} */
  drives: [],
  /** @type {number|undefined} */
  generation: undefined,
  /** @type {NodeRecord|undefined} */
  root: undefined,
  /** @type {Map<number, ChildPage>} loaded pages of folders (a first page and those after it) */
  pages: new Map(),
  /** @type {Set<number>} folders the user opened */
  expanded: new Set(),
  /** @type {number|string|undefined} a node's id, or a "more" row's key (rowKey) */
  selected: undefined,
  scanning: false,
  scanPath: '',
  /** @type {ProgressPayload|undefined} */
  progress: undefined,
  working: false,
  /** The status bar's text while a rescan or delete runs; '' otherwise. */
  workText: '',
  /** @type {object[]} the rows on screen (rows.js), from root, expanded and pages */
  rows: [],
  // 'tree', or one of the lists ('largest', 'types', 'search'); a list keeps its own selection
  // (`listNode`, a found record), which the item actions then act on.
  view: 'tree',
  listNode: undefined,
  // What the shares and the order follow: 'size' (length) or 'allocated' (space on disk).
  measure: 'size',
  // The root path and On disk total of the last tree shown, for the drive cards.
  lastScan: undefined,
  // The tree was walked because reading the drive's file table needs an elevated process.
  fastScanNeedsAdmin: false,
  // Grows with every change of the tree held (a scan, a delta, a re-sorted tree): what was
  // drawn or asked for an older one is out of date.
  treeVersion: 0,
  // Grows with every change of the stored tree the page applied (a delete, a rename, a rescan).
  treeChanges: 0,
  // The lists' answers by view: { generation, scopeId, answer, loading, error, index }.
  lists: new Map(),
  // The folder the lists are about: { generation, id, name }.
  listScope: undefined,
  // The search's last submitted arguments; no search runs before the first submit.
  lastSearch: undefined,
  // The order each list is shown in, by view: { column, dir } from a click on a header, or
  // none for the native side's order (largest first).
  listSorts: new Map(),
};

/** The page's state, for reading. A write to it throws: changes go through this module. */
export const state = new Proxy(data, {
  set(_, key) {
    throw new Error(`state.${String(key)} is written only by the store`);
  },
  deleteProperty(_, key) {
    throw new Error(`state.${String(key)} is written only by the store`);
  },
});

// --- subscriptions -------------------------------------------------------------------------------

const listeners = [];
let depth = 0;
let pending = false;

/** Calls `listener` after every change (once per batch). */
export function subscribe(listener) {
  listeners.push(listener);
}

function notify() {
  if (depth > 0) {
    pending = true;
    return;
  }
  pending = false;
  for (const listener of [...listeners]) listener(state);
}

/** Runs `fn`, telling the subscribers once at its end about all the changes it made. */
export function batch(fn) {
  depth += 1;
  try {
    return fn();
  } finally {
    depth -= 1;
    if (depth === 0 && pending) notify();
  }
}

function change(fn) {
  depth += 1;
  try {
    fn();
  } finally {
    depth -= 1;
  }
  pending = true;
  if (depth === 0) notify();
}

// --- questions of the state ----------------------------------------------------------------------

/**
 * What `state.selected` holds for a row: a node's id, or for a folder's "more" row a text
 * naming the folder (never equal to an id, so no item action ever applies to it).
 */
export function rowKey(row) {
  if (row.kind === 'gone') return row.key;
  return row.kind === 'node' ? row.node.id : `more-${row.parentId}`;
}

// Where the selection was found last: a key press asks many times and the rows rarely move.
let selectedHint = -1;

/** Index of the selected row (a node or a "more" row) in `state.rows`, or -1. */
export function selectedIndex() {
  const key = data.selected;
  const rows = data.rows;
  if (key === undefined || key === null) return -1;
  const hinted = rows[selectedHint];
  if (hinted && rowKey(hinted) === key) return selectedHint;
  selectedHint = typeof key === 'string' ? rows.findIndex((row) => rowKey(row) === key) : rowIndex(rows, key);
  return selectedHint;
}

/** Index of the row with this key; `hint` is where it was last seen, tried first. */
export function keyIndex(key, hint = -1) {
  if (key === data.selected) return selectedIndex();
  const rows = data.rows;
  if (hint >= 0 && hint < rows.length && rowKey(rows[hint]) === key) return hint;
  return rows.findIndex((row) => rowKey(row) === key);
}

/**
 * The record of the selected row, or undefined when no node row on screen carries the selection.
 * In a list view, the list's selected item.
 */
export function selectedNode() {
  if (data.view !== 'tree') return data.listNode;
  const index = selectedIndex();
  return index < 0 || data.rows[index].kind !== 'node' ? undefined : data.rows[index].node;
}

export function isRoot(node) {
  return node.parentId === undefined || node.parentId === null;
}

/** Neither a scan nor a changing action is under way. */
export function idle() {
  return !data.scanning && !data.working;
}

// Every record of a tree state by id, for the paths: one map per pages map, grown as pages come.
const recordMaps = new WeakMap();

function recordMap(pages) {
  let map = recordMaps.get(pages);
  if (!map) {
    map = new Map();
    for (const page of pages.values()) addRecords(map, page);
    recordMaps.set(pages, map);
  }
  return map;
}

function addRecords(map, page, from = 0) {
  const items = Array.isArray(page?.items) ? page.items : [];
  for (let i = from; i < items.length; i += 1) map.set(items[i].id, items[i]);
}

/** The record of the current tree with this id (of a page loaded, or the root), or undefined. */
export function recordOf(id) {
  if (!data.root) return undefined;
  if (data.root.id === id) return data.root;
  return recordMap(data.pages).get(id);
}

/** The full path of a record of the current tree: the root's name (its path) and the names below. */
export function fullPath(node) {
  const root = data.root;
  if (!root || !node) return '';
  if (isRoot(node)) return String(node.name);
  const map = recordMap(data.pages);
  const names = [];
  let n = node;
  for (let guard = 0; n && !isRoot(n) && guard < 100000; guard += 1) {
    names.push(String(n.name));
    n = map.get(n.parentId);
  }
  const base = String(root.name);
  const sep = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  const rest = names.reverse().join(sep);
  return base.endsWith(sep) ? base + rest : base + sep + rest;
}

// --- the rows ------------------------------------------------------------------------------------

function rebuildRows() {
  data.rows = data.root ? visibleRows(data.root, data.expanded, data.pages) : [];
  selectedHint = -1;
}

function blockEnd(rows, index) {
  const depth = rows[index].depth;
  let end = index + 1;
  while (end < rows.length && rows[end].depth > depth) end += 1;
  return end;
}

// Very long argument lists overflow the engine's stack: longer ones go in pieces of this many.
const SPLICE_ARGS = 8192;

function pushAll(rows, items, from = 0) {
  for (let i = from; i < items.length; i += SPLICE_ARGS) rows.push(...items.slice(i, i + SPLICE_ARGS));
}

/** Replaces `count` rows from `start` with `insert`, in place: the rows before it are not copied. */
function spliceRows(start, count, insert) {
  const rows = data.rows;
  if (insert.length <= SPLICE_ARGS) {
    rows.splice(start, count, ...insert);
    return;
  }
  const tail = rows.splice(start);
  pushAll(rows, insert);
  pushAll(rows, tail, count);
}

/** Rebuilds the rows of the folder `id` (last seen at `hint`) and everything shown below it. */
function refreshBlock(id, hint) {
  const index = keyIndex(id, hint);
  if (index < 0) return;
  const head = data.rows[index];
  const block = visibleRows(head.node, data.expanded, data.pages, head);
  spliceRows(index, blockEnd(data.rows, index) - index, block);
}

// --- the drives and the scan ---------------------------------------------------------------------

/** The rows are made again from the tree held: what compare mode adds to them changed. */
export function rowsChanged() {
  change(() => {
    rebuildRows();
  });
}

export function setDrives(drives) {
  change(() => {
    data.drives = Array.isArray(drives) ? drives : [];
  });
}

export function scanStarted(path) {
  change(() => {
    data.scanning = true;
    data.scanPath = path;
    data.progress = undefined;
  });
}

export function setProgress(payload) {
  change(() => {
    data.progress = payload;
  });
}

/**
 * Adopts a new scan: its root open, selected, with no page yet.
 * @param {ScanResult} result
 */
export function applyScan(result) {
  change(() => {
    data.generation = result.generation;
    data.root = result.root;
    data.fastScanNeedsAdmin = result.fastScanNeedsAdmin === true;
    data.pages = new Map();
    data.expanded = new Set([result.root.id]);
    data.selected = result.root.id;
    data.view = 'tree';
    data.listNode = undefined;
    data.lists = new Map();
    data.listScope = undefined;
    data.treeVersion += 1;
    rebuildRows();
  });
}

export function scanEnded() {
  change(() => {
    data.scanning = false;
  });
}

/** Back to the drive grid: the tree is let go, its place kept for the drive cards. */
export function leaveTree() {
  change(() => {
    if (data.root) data.lastScan = { path: String(data.root.name), allocated: data.root.allocated };
    data.root = undefined;
    data.fastScanNeedsAdmin = false;
    data.generation = undefined;
    data.selected = undefined;
    data.pages = new Map();
    data.expanded = new Set();
    data.view = 'tree';
    data.listNode = undefined;
    data.lists = new Map();
    data.listScope = undefined;
    data.treeVersion += 1;
    rebuildRows();
  });
}

/** A rescan, delete or rename starts (with the status text to show) or ends (no text). */
export function setWorking(working, text = '') {
  change(() => {
    data.working = working;
    data.workText = working ? text : '';
  });
}

// --- the tree held -------------------------------------------------------------------------------

/** Opens the folder `id` (last seen at row `hint`): its page shows if held, else it loads. */
export function expand(id, hint = -1) {
  change(() => {
    data.expanded.add(id);
    refreshBlock(id, hint);
  });
}

/** Closes the folder `id`; its page is kept. */
export function collapse(id, hint = -1) {
  change(() => {
    data.expanded.delete(id);
    refreshBlock(id, hint);
  });
}

/** A folder's first page arrived (or a fresh one replaces the one held). */
export function pageLoaded(id, page, hint = -1) {
  change(() => {
    data.pages.set(id, page);
    const map = recordMaps.get(data.pages);
    if (map) addRecords(map, page);
    refreshBlock(id, hint);
  });
}

/** A folder's page could not be had: it closes. */
export function pageFailed(id, hint = -1) {
  collapse(id, hint);
}

/** Marks the "more" row of `parentId` as loading, or not; gives its index, or -1. */
export function setMoreLoading(parentId, loading, hint = -1) {
  let index = -1;
  change(() => {
    index = keyIndex(`more-${parentId}`, hint);
    if (index >= 0) data.rows[index].loading = loading;
  });
  return index;
}

/**
 * The page after a folder's shown children arrived: `merged` holds them all, `shown` were shown
 * before. The new rows take the "more" row's place; a "more" row selected passes its selection
 * to the first new item.
 */
export function morePageLoaded(parentId, merged, shown, hint = -1) {
  change(() => {
    const pages = data.pages;
    pages.set(parentId, merged);
    const map = recordMaps.get(pages);
    if (map) addRecords(map, merged, shown);
    const at = keyIndex(`more-${parentId}`, hint);
    if (at < 0) return;
    const more = data.rows[at];
    const parent = recordOf(parentId);
    if (!parent) return;
    const wasSelected = data.selected === `more-${parentId}`;
    // The "more" row ends its folder's block; the new rows take its place, and the rows shown
    // before keep theirs in a set that grows with them (one write, however many there are).
    spliceRows(at, 1, pageRows(parent, merged, more.depth, shown, data.expanded, pages, more.set));
    if (wasSelected && merged.items.length > shown) {
      data.selected = rowKey(data.rows[at]);
      selectedHint = at;
    }
  });
}

/**
 * Takes a whole tree again (the open folders' pages after a re-sort), keeping the open folders;
 * when the selection has no row in it, the root is selected.
 */
export function replaceTree(root, pages) {
  change(() => {
    data.root = root;
    data.pages = pages;
    data.treeVersion += 1;
    rebuildRows();
    if (selectedIndex() < 0) data.selected = root.id;
  });
}

/**
 * Brings the tree held in line with a change of the stored tree. `select`, when given, is the
 * selection wanted afterwards (a delete's next row); when the selection has no row afterwards,
 * the root is selected. Gives the folders whose first page must be asked for again.
 * @param {TreeDelta|null|undefined} delta
 * @returns {number[]}
 */
export function applyTreeDelta(delta, select) {
  if (!delta || !data.root || delta.generation !== data.generation) {
    if (select !== undefined) selectKey(select);
    return [];
  }
  let refetch = [];
  change(() => {
    const next = applyDelta(
      {
        generation: data.generation,
        root: data.root,
        pages: data.pages,
        expanded: data.expanded,
        selected: select ?? data.selected,
        measure: data.measure,
      },
      delta,
    );
    data.root = next.root;
    data.pages = next.pages;
    data.expanded = next.expanded;
    data.selected = next.selected;
    data.treeVersion += 1;
    data.treeChanges += 1;
    rebuildRows();
    if (selectedIndex() < 0) data.selected = next.root.id;
    refetch = next.refetch;
  });
  return refetch;
}

// --- the selection -------------------------------------------------------------------------------

/** Selects the row with this key; `index`, where known (the row's place), spares a search. */
export function selectKey(key, index = -1) {
  change(() => {
    if (index >= 0 && index < data.rows.length && rowKey(data.rows[index]) === key) {
      data.selected = key;
      selectedHint = index;
    } else {
      data.selected = key;
    }
  });
}

/** Selects the row at `index` of `state.rows`, known to be there. */
export function selectAt(index) {
  selectKey(rowKey(data.rows[index]), index);
}

// --- the views beside the tree -------------------------------------------------------------------

export function setMeasure(measure) {
  change(() => {
    data.measure = measure;
  });
}

/** Shows the tree or a list; leaving a list forgets its item. */
export function setView(view, listNode) {
  change(() => {
    data.view = view;
    data.listNode = view === 'tree' ? undefined : listNode;
  });
}

export function setListNode(node) {
  change(() => {
    data.listNode = node;
  });
}

export function setListScope(scope) {
  change(() => {
    data.listScope = scope;
  });
}

export function setLastSearch(args) {
  change(() => {
    data.lastSearch = args;
  });
}

/** Puts a list's entry (a new query under way, or its answer) in place of the one before. */
export function setListEntry(view, entry) {
  change(() => {
    data.lists.set(view, entry);
  });
}

/** Forgets the answers of every list but `keep`: they are asked again when next shown. */
export function dropListsBut(keep) {
  change(() => {
    for (const view of [...data.lists.keys()]) if (view !== keep) data.lists.delete(view);
  });
}

// --- the folders that could not be read ----------------------------------------------------------

// { generation, changes (treeChanges when asked), count, items }: the answer for the tree held.
data.unread = undefined;

export function setUnread(entry) {
  change(() => {
    data.unread = entry;
  });
}

/** Shows the list `view` in the order `sort` ({ column, dir }); its selection moves to `index`. */
export function setListSort(view, sort, index) {
  change(() => {
    data.listSorts.set(view, sort);
    const entry = data.lists.get(view);
    if (entry && index !== undefined) data.lists.set(view, { ...entry, index });
  });
}
