// The size tree: the rows model (every row of the open folders, in display order), the window of
// row elements that shows the part of it in view, the folders' pages, opening and closing, the
// re-expansion after a rescan or delete, selection and scrolling.
//
// The cost of a change is that of the rows on screen, not of the rows open: the model is a flat
// array changed by splicing one folder's block, and the document holds only the rows in view
// (plus a margin) inside a body as tall as all rows, reusing a row's element while it stays in
// view.
import * as api from './api.js';
import { el } from './dom.js';
import { toast } from './notices.js';
import { isRoot, rowKey, selectedIndex, state } from './state.js';
import { updateToolbar } from './status.js';
import { escapeHtml, formatBytes, formatCount, formatDate, pageRows, rowShare, visibleRows } from './view.js';

const { STALE, errorText } = api;

/** What `toggleNode` does with a folder. */
export const Expand = Object.freeze({ Open: 'open', Close: 'close', Toggle: 'toggle' });

/** Height of a row in pixels; see `.row` in the style sheet. */
export const ROW_HEIGHT = 28;

/** Rows drawn beyond each edge of the view, so a fast scroll shows no empty band. */
const OVERSCAN = 8;

/** Depth from which the indentation stops growing and the level is written out instead. */
const DEPTH_CAP = 8;

const TREE_HEAD =
  '<div class="tree-head" role="row" aria-rowindex="1">' +
  '<div class="cell" role="columnheader">Name</div>' +
  '<div class="cell" role="columnheader">% of parent</div>' +
  '<div class="cell num" role="columnheader"></div>' +
  '<div class="cell num col-size" role="columnheader">Size</div>' +
  '<div class="cell num on-disk" role="columnheader" title="Space the data takes on the drive">On disk</div>' +
  '<div class="cell num" role="columnheader">Files</div>' +
  '<div class="cell num" role="columnheader">Folders</div>' +
  '<div class="cell num" role="columnheader">Last modified</div>' +
  '</div>';

// Most record texts need no escaping; testing first skips five replacements per text.
const NEEDS_ESCAPE = /[&<>"']/;

function esc(text) {
  const s = text === undefined || text === null ? '' : String(text);
  return NEEDS_ESCAPE.test(s) ? escapeHtml(s) : s;
}

// --- full paths --------------------------------------------------------------------------------

// Every record of a tree state by id, for the paths: one map per pages map, so that a rescan's
// new pages start a new one.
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

function setPage(pages, id, page, from = 0) {
  pages.set(id, page);
  const map = recordMaps.get(pages);
  if (map) addRecords(map, page, from);
}

/** The full path of a record of the current tree: the root's name (its path) and the names below. */
export function fullPath(node) {
  const root = state.root;
  if (!root || !node) return '';
  if (isRoot(node)) return String(node.name);
  const map = recordMap(state.pages);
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

// --- the rows model ----------------------------------------------------------------------------

// What state.rows was built from; when any of these is replaced (a new scan, a rescan, a delete),
// the model is built anew, otherwise it is kept and changed block by block.
let built = { root: undefined, pages: undefined, expanded: undefined };

function modelCurrent() {
  return built.root === state.root && built.pages === state.pages && built.expanded === state.expanded;
}

function syncRows() {
  if (modelCurrent()) return;
  state.rows = visibleRows(state.root, state.expanded, state.pages);
  built = { root: state.root, pages: state.pages, expanded: state.expanded };
}

function keyIndex(key) {
  if (key === state.selected) return selectedIndex();
  return state.rows.findIndex((row) => rowKey(row) === key);
}

function blockEnd(rows, index) {
  const depth = rows[index].depth;
  let end = index + 1;
  while (end < rows.length && rows[end].depth > depth) end += 1;
  return end;
}

// Very long argument lists overflow the engine's stack; past this many rows a copy is cheaper.
const SPLICE_ARGS = 8192;

function spliceRows(start, count, insert) {
  const rows = state.rows;
  if (insert.length <= SPLICE_ARGS) rows.splice(start, count, ...insert);
  else state.rows = rows.slice(0, start).concat(insert, rows.slice(start + count));
}

/** Rebuilds the rows of the folder `id` and everything shown below it. */
function refreshBlock(id) {
  if (!modelCurrent()) return;
  const index = keyIndex(id);
  if (index < 0) return;
  const head = state.rows[index];
  const block = visibleRows(head.node, state.expanded, state.pages, head);
  spliceRows(index, blockEnd(state.rows, index) - index, block);
}

// --- drawing -----------------------------------------------------------------------------------

function shareCells(row) {
  const percent = rowShare(row, state.measure);
  // The bar is drawn by the cell's ::before, one element less per row.
  return (
    `<div class="cell bar" role="gridcell" style="--p:${percent}%"></div>` +
    `<div class="cell num" role="gridcell">${percent.toFixed(1)} %</div>`
  );
}

const WARN_MARK = '<b class="warn" title="Access denied — this folder could not be read">!</b>';

/** Beside the On disk value of a name whose file another name in the tree already counts. */
export const LINK_MARK =
  '<span class="link-mark" title="Also linked elsewhere; counted once" aria-label="Also linked elsewhere; counted once">' +
  '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 0 1 4.5 9l1-1" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg></span>';

/** The On disk cell of a record. */
export function onDiskCell(n) {
  return `<div class="cell num on-disk" role="gridcell">${n.countedElsewhere ? LINK_MARK : ''}${esc(formatBytes(n.allocated ?? 0))}</div>`;
}
const LOADING_MARK = '<span class="loading-mark"> …</span>';

function levelMark(depth) {
  return depth >= DEPTH_CAP ? `<span class="level" title="Level ${depth + 1}">${depth + 1}</span>` : '';
}

function rowAttributes(row) {
  return `role="row" aria-level="${row.depth + 1}" aria-setsize="${row.setSize}" aria-posinset="${row.pos}"`;
}

// The icon is the name cell's ::before (folder or file by the cell's class).
function nodeRowHtml(row, selected) {
  const n = row.node;
  const id = Number(n.id);
  const twisty = n.isDir && n.hasChildren;
  const expandedAttr = twisty ? ` aria-expanded="${row.expanded}"` : '';
  const mark = twisty
    ? `<span class="twisty" data-toggle="${id}">${row.expanded ? '▾' : '▸'}</span>`
    : '<span class="twisty"></span>';
  return (
    `<div class="row${selected ? ' selected' : ''}${row.loading ? ' loading' : ''}" id="row-${id}" data-id="${id}"` +
    ` ${rowAttributes(row)} aria-selected="${selected}"${expandedAttr} title="${esc(fullPath(n))}">` +
    `<div class="cell name-cell ${n.isDir ? 'icon-folder' : 'icon-file'}" role="gridcell" style="--depth:${row.depth}">${mark}` +
    `${levelMark(row.depth)}<span class="name">${esc(n.name)}</span>${n.error ? WARN_MARK : ''}` +
    `${row.loading ? LOADING_MARK : ''}</div>` +
    shareCells(row) +
    `<div class="cell num size col-size" role="gridcell">${esc(formatBytes(n.size))}</div>` +
    onDiskCell(n) +
    `<div class="cell num" role="gridcell">${n.isDir ? esc(formatCount(n.files)) : ''}</div>` +
    `<div class="cell num" role="gridcell">${n.isDir ? esc(formatCount(n.dirs)) : ''}</div>` +
    `<div class="cell num date" role="gridcell">${esc(formatDate(n.modified))}</div>` +
    '</div>'
  );
}

function moreRowHtml(row, selected) {
  const parent = recordMap(state.pages).get(row.parentId) ?? (state.root?.id === row.parentId ? state.root : null);
  const where = parent ? ` in ${fullPath(parent)}` : '';
  return (
    `<div class="row row-more${selected ? ' selected' : ''}${row.loading ? ' loading' : ''}"` +
    ` id="row-more-${Number(row.parentId)}" data-more="${Number(row.parentId)}" ${rowAttributes(row)} aria-selected="${selected}"` +
    ` title="${esc(formatCount(row.count))} smaller items${esc(where)} — Enter shows the next ones">` +
    `<div class="cell name-cell" role="gridcell" style="--depth:${row.depth}"><span class="twisty"></span>` +
    `${levelMark(row.depth)}<span class="more-text">${esc(formatCount(row.count))} smaller items</span>` +
    `${row.loading ? LOADING_MARK : ''}</div>` +
    shareCells(row) +
    `<div class="cell num col-size" role="gridcell">${esc(formatBytes(row.size))}</div>` +
    `<div class="cell num on-disk" role="gridcell">${esc(formatBytes(row.allocated ?? 0))}</div>` +
    '<div class="cell num" role="gridcell"></div>' +
    '<div class="cell num" role="gridcell"></div>' +
    '<div class="cell num" role="gridcell"></div>' +
    '</div>'
  );
}

const template = document.createElement('template');

function rowHtml(row, selected) {
  return row.kind === 'node' ? nodeRowHtml(row, selected) : moreRowHtml(row, selected);
}

// The tree on screen: its elements, and the row element drawn for each row object in view. A
// row object is replaced whenever what it shows changes, so an element stays valid for as long
// as its row object is in the model; only its place and selection are updated in place.
let view;

export function treeElement() {
  return el.main.querySelector('.tree');
}

export function focusTree() {
  const tree = treeElement();
  if (tree) tree.focus({ preventScroll: true });
}

function ensureView() {
  const tree = treeElement();
  if (view && view.tree === tree) return view;
  el.main.innerHTML =
    '<div class="tree" role="treegrid" aria-label="Folder sizes" tabindex="0" aria-rowcount="1">' +
    `<div class="tree-head-wrap" role="rowgroup">${TREE_HEAD}</div>` +
    '<div class="tree-body"><div class="tree-rows" role="rowgroup"></div></div></div>';
  const made = el.main.querySelector('.tree');
  view = {
    tree: made,
    body: made.querySelector('.tree-body'),
    rowsBox: made.querySelector('.tree-rows'),
    drawn: new Map(),
    path: undefined,
  };
  view.body.addEventListener('scroll', () => drawWindow(), { passive: true });
  return view;
}

function placeRow(element, index) {
  if (element.qdIndex === index) return;
  element.qdIndex = index;
  element.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
  element.setAttribute('aria-rowindex', String(index + 2));
}

function markSelected(element, selected) {
  if (element.qdSelected === selected) return;
  element.qdSelected = selected;
  element.classList.toggle('selected', selected);
  element.setAttribute('aria-selected', String(selected));
}

/** Draws the rows in view (and the selected row wherever it is) from the model. */
function drawWindow() {
  const v = view;
  if (!v || !v.tree.isConnected) return;
  const rows = state.rows;
  const total = rows.length;
  const height = `${total * ROW_HEIGHT}px`;
  if (v.rowsBox.style.height !== height) {
    const before = v.body.scrollTop;
    v.rowsBox.style.height = height;
    if (v.body.scrollTop !== before) v.clamped = true;
  }
  const count = String(total + 1);
  if (v.tree.getAttribute('aria-rowcount') !== count) v.tree.setAttribute('aria-rowcount', count);
  const top = v.body.scrollTop;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total - 1, Math.ceil((top + v.body.clientHeight) / ROW_HEIGHT) + OVERSCAN);
  const selected = selectedIndex();
  const indexes = [];
  if (selected >= 0 && selected < first) indexes.push(selected);
  for (let i = first; i <= last; i += 1) indexes.push(i);
  if (selected > last) indexes.push(selected);

  // The rows new in view are parsed from one piece of markup: one parse instead of one per row.
  const fresh = indexes.filter((i) => !v.drawn.has(rows[i]));
  const made = new Map();
  if (fresh.length > 0) {
    template.innerHTML = fresh.map((i) => rowHtml(rows[i], i === selected)).join('');
    const elements = template.content.children;
    for (let k = 0; k < fresh.length; k += 1) {
      elements[k].qdSelected = fresh[k] === selected;
      made.set(rows[fresh[k]], elements[k]);
    }
  }
  const drawn = new Map();
  for (const i of indexes) {
    const row = rows[i];
    const element = v.drawn.get(row) ?? made.get(row);
    placeRow(element, i);
    markSelected(element, i === selected);
    drawn.set(row, element);
  }
  for (const [row, element] of v.drawn) {
    if (!drawn.has(row)) element.remove();
  }
  // Document order is screen order: what a screen reader and a search of the page walk through.
  let cursor = v.rowsBox.firstChild;
  for (const element of drawn.values()) {
    if (element === cursor) cursor = cursor.nextSibling;
    else v.rowsBox.insertBefore(element, cursor);
  }
  v.drawn = drawn;
  const active = selected >= 0 ? drawn.get(rows[selected]).id : '';
  if (v.tree.getAttribute('aria-activedescendant') !== active) v.tree.setAttribute('aria-activedescendant', active);
  showSelectedPath(selected >= 0 ? rows[selected] : undefined);
}

function showSelectedPath(row) {
  const text = row?.kind === 'node' ? fullPath(row.node) : '';
  if (view.path === text && el.statusPath.textContent === text) return;
  view.path = text;
  // Isolated, so that the box's right-to-left direction only moves the ellipsis to the start:
  // a long path keeps its end, the part that names the item, in view.
  const isolated = document.createElement('bdi');
  isolated.textContent = text;
  el.statusPath.replaceChildren(isolated);
  el.statusPath.title = text;
}

export function renderTree() {
  if (!state.root) return;
  syncRows();
  ensureView();
  view.tree.classList.toggle('by-allocated', state.measure === 'allocated');
  drawWindow();
}

/**
 * Whether a scroll event is one the page caused itself rather than the user: the body keeps its
 * offset across changes, so that is only the engine's clamp after the rows shrank (once).
 */
export function isRestoreScroll(event) {
  const v = view;
  if (!v || event.target !== v.body || !v.clamped) return false;
  v.clamped = false;
  return true;
}

function scrollToIndex(index) {
  const v = view;
  if (!v || index < 0) return;
  const top = index * ROW_HEIGHT;
  const bottom = top + ROW_HEIGHT;
  if (top < v.body.scrollTop) v.body.scrollTop = top;
  else if (bottom > v.body.scrollTop + v.body.clientHeight) v.body.scrollTop = bottom - v.body.clientHeight;
  drawWindow();
}

// --- pages -------------------------------------------------------------------------------------

// A folder's first page, fetched once per tree state. Calls already under way are shared, and an
// answer that arrives after the tree was replaced (new scan, rescan, delete) is dropped, so a page
// of an older tree never lands among the new pages.
const pagesInFlight = new WeakMap(); // pages map -> Map(key -> promise)

function sharedCall(pages, key, run) {
  let inFlight = pagesInFlight.get(pages);
  if (!inFlight) {
    inFlight = new Map();
    pagesInFlight.set(pages, inFlight);
  }
  if (inFlight.has(key)) return inFlight.get(key);
  const call = run().finally(() => inFlight.delete(key));
  inFlight.set(key, call);
  return call;
}

// Pages come in the order the native tree keeps unless the page measures otherwise.
function byMeasure() {
  return state.measure === 'size' ? undefined : state.measure;
}

export async function loadChildren(id) {
  const generation = state.generation;
  const pages = state.pages;
  if (generation === undefined || pages.has(id)) return;
  await sharedCall(pages, id, async () => {
    try {
      const page = await api.children(generation, id, undefined, byMeasure());
      if (state.pages !== pages || state.generation !== generation) return;
      setPage(pages, id, page);
    } catch (error) {
      if (state.pages !== pages || state.generation !== generation) return;
      state.expanded.delete(id);
      const text = errorText(error);
      if (text !== STALE) toast(text, 'error');
    }
    refreshBlock(id);
  });
}

// Marks the "more" row of `parentId` as loading, or not, by replacing its row object.
function markMoreLoading(parentId, loading) {
  if (!modelCurrent()) return;
  const index = keyIndex(`more-${parentId}`);
  if (index < 0) return;
  state.rows[index] = { ...state.rows[index], loading };
}

/**
 * Shows the next page of the folder `parentId` in place of its "more" row: the following
 * children in size order, and a new "more" row for what is still left.
 */
export async function loadMore(parentId, { redraw = true } = {}) {
  const generation = state.generation;
  const pages = state.pages;
  const page = pages.get(parentId);
  if (generation === undefined || !page || !(page.moreCount > 0)) return;
  await sharedCall(pages, `more-${parentId}`, async () => {
    markMoreLoading(parentId, true);
    if (redraw) drawWindow();
    const shown = page.items.length;
    let next;
    try {
      next = await api.children(generation, parentId, shown, byMeasure());
    } catch (error) {
      if (state.pages !== pages || state.generation !== generation) return;
      markMoreLoading(parentId, false);
      const text = errorText(error);
      if (text !== STALE) toast(text, 'error');
      return;
    }
    if (state.pages !== pages || state.generation !== generation || pages.get(parentId) !== page) return;
    const items = Array.isArray(next.items) ? next.items : [];
    const merged = {
      items: page.items.concat(items),
      moreCount: next.moreCount,
      moreSize: next.moreSize,
      moreAllocated: next.moreAllocated,
    };
    setPage(pages, parentId, merged, shown);
    if (!modelCurrent()) return;
    const at = keyIndex(`more-${parentId}`);
    if (at < 0) return;
    const parentIndex = keyIndex(parentId);
    const parent = parentIndex >= 0 ? state.rows[parentIndex] : undefined;
    if (!parent) return;
    // The rows before the old "more" row keep their places; their set grew.
    const setSize = merged.items.length + (merged.moreCount > 0 ? 1 : 0);
    const end = blockEnd(state.rows, parentIndex);
    for (let i = parentIndex + 1; i < at; i += 1) {
      const row = state.rows[i];
      if (row.depth === parent.depth + 1 && row.setSize !== setSize) state.rows[i] = { ...row, setSize };
    }
    const wasSelected = state.selected === `more-${parentId}`;
    spliceRows(at, end - at, pageRows(parent.node, merged, parent.depth + 1, shown, state.expanded, pages));
    // The first new item takes the place (and the selection) of the old "more" row.
    if (wasSelected && items.length > 0) state.selected = items[0].id;
  });
  if (redraw && state.pages === pages) {
    drawWindow();
    updateToolbar();
  }
}

/** Opens, closes or toggles the folder `id`; opening loads its page the first time. */
export async function toggleNode(id, how = Expand.Toggle) {
  const opening = how === Expand.Toggle ? !state.expanded.has(id) : how === Expand.Open;
  if (opening) {
    state.expanded.add(id);
    refreshBlock(id);
    renderTree();
    focusTree();
    await loadChildren(id);
  } else {
    state.expanded.delete(id);
    refreshBlock(id);
  }
  renderTree();
  updateToolbar();
  focusTree();
}

/** Loads further pages of the folder `id` until it shows at least `shown` children again. */
async function loadShown(id, shown) {
  let page = state.pages.get(id);
  while (page && page.moreCount > 0 && page.items.length < shown) {
    await loadMore(id, { redraw: false });
    if (state.pages.get(id) === page) break; // it failed; the pages so far stand
    page = state.pages.get(id);
  }
  return page;
}

/** Loads the children of the folder `id` anew (after a rename in it), as many as were shown. */
export async function reloadFolder(id) {
  const shown = state.pages.get(id)?.items?.length ?? 0;
  state.pages.delete(id);
  await loadChildren(id);
  await loadShown(id, shown);
}

/**
 * Adopts a root record after a rescan or delete and reloads the open folders, breadth first,
 * each with as many of its children as were shown before.
 */
export async function reexpand(root) {
  const before = state.pages;
  state.root = root;
  state.pages = new Map();
  const queue = [root.id];
  for (let head = 0; head < queue.length; head += 1) {
    const id = queue[head];
    if (state.expanded.has(id)) await loadChildren(id);
    const page = await loadShown(id, before.get(id)?.items?.length ?? 0);
    if (page && Array.isArray(page.items)) {
      for (const item of page.items) queue.push(item.id);
    }
  }
  syncRows();
  if (selectedIndex() < 0) state.selected = root.id;
}

// --- selection ---------------------------------------------------------------------------------

/** Selects the row with this key (a node's id or a "more" row's key). */
export function selectRow(key) {
  state.selected = key;
  renderTree();
  updateToolbar();
  focusTree();
}

/** Selects the row at index `target`, clamped to the rows, and scrolls to it. */
export function moveSelection(target) {
  const rows = state.rows;
  if (rows.length === 0) return;
  const i = Math.min(Math.max(target, 0), rows.length - 1);
  selectRow(rowKey(rows[i]));
  scrollToIndex(i);
}

/** Index of the folder row that holds the row at `index`, or -1 for a top row. */
export function parentIndex(index) {
  const rows = state.rows;
  const depth = rows[index]?.depth ?? 0;
  for (let i = index - 1; i >= 0; i -= 1) {
    if (rows[i].depth < depth) return i;
  }
  return -1;
}

/** The record of the row at `index`, or undefined for a "more" row. */
export function nodeAt(index) {
  const row = state.rows[index];
  return row?.kind === 'node' ? row.node : undefined;
}

/** The tree's header does not scroll vertically but must follow the body sideways. */
export function installHeaderScroll() {
  el.main.addEventListener(
    'scroll',
    (event) => {
      if (!(event.target instanceof Element) || !event.target.classList.contains('tree-body')) return;
      const head = el.main.querySelector('.tree-head-wrap');
      if (head) head.scrollLeft = event.target.scrollLeft;
    },
    true,
  );
}
