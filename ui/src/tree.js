// The size tree: the rows model (every row of the open folders, in display order), the window of
// row elements that shows the part of it in view, the folders' pages, opening and closing, the
// re-expansion after a rescan or delete, selection and scrolling.
//
// The cost of a change is that of the rows on screen, not of the rows open: the model is a flat
// array changed by splicing one folder's block, and the document holds only the rows in view
// (plus a margin) inside a body as tall as all rows. A row keeps its element while it stays in
// view; an element that leaves the view shows the next row that comes in, with only what differs
// written into it, and drawing reads no layout (the scroll offset and the view's height are kept).
import * as api from './api.js';
import { el } from './dom.js';
import { toast } from './notices.js';
import { isRoot, rowKey, selectAt, selectedIndex, state } from './state.js';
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

/** The record of the current tree with this id (of a page loaded, or the root), or undefined. */
export function recordOf(id) {
  if (!state.root) return undefined;
  if (state.root.id === id) return state.root;
  return recordMap(state.pages).get(id);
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

/** Index of the row with this key; `hint` is where it was last seen, tried first. */
function keyIndex(key, hint = -1) {
  if (key === state.selected) return selectedIndex();
  const rows = state.rows;
  if (hint >= 0 && hint < rows.length && rowKey(rows[hint]) === key) return hint;
  return rows.findIndex((row) => rowKey(row) === key);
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
  const rows = state.rows;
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
  if (!modelCurrent()) return;
  const index = keyIndex(id, hint);
  if (index < 0) return;
  const head = state.rows[index];
  const block = visibleRows(head.node, state.expanded, state.pages, head);
  spliceRows(index, blockEnd(state.rows, index) - index, block);
}

// --- drawing -----------------------------------------------------------------------------------

const WARN_TITLE = 'Access denied — this folder could not be read';

/** Beside the On disk value of a name whose file another name in the tree already counts. */
export const LINK_MARK =
  '<span class="link-mark" title="Also linked elsewhere; counted once" aria-label="Also linked elsewhere; counted once">' +
  '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 0 1 4.5 9l1-1" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg></span>';

/** The On disk cell of a record. */
export function onDiskCell(n) {
  return `<div class="cell num on-disk" role="gridcell">${n.countedElsewhere ? LINK_MARK : ''}${esc(formatBytes(n.allocated ?? 0))}</div>`;
}

const template = document.createElement('template');

function parsed(html) {
  template.innerHTML = html;
  const made = template.content.firstElementChild;
  made.remove();
  return made;
}

const CELL = '<div class="cell num" role="gridcell"></div>';

// The two kinds of row element. Each row element is made once from these and then reused for
// whatever row comes into view: only what differs from the row it showed before is written.
const NODE_ROW = parsed(
  '<div class="row" role="row">' +
    '<div class="cell name-cell" role="gridcell"><span class="twisty"></span><span class="name"></span></div>' +
    '<div class="cell bar" role="gridcell"></div>' +
    CELL +
    '<div class="cell num size col-size" role="gridcell"></div>' +
    '<div class="cell num on-disk" role="gridcell"></div>' +
    CELL +
    CELL +
    '<div class="cell num date" role="gridcell"></div>' +
    '</div>',
);

const MORE_ROW = parsed(
  '<div class="row row-more" role="row">' +
    '<div class="cell name-cell" role="gridcell"><span class="twisty"></span><span class="more-text"></span></div>' +
    '<div class="cell bar" role="gridcell"></div>' +
    CELL +
    '<div class="cell num col-size" role="gridcell"></div>' +
    '<div class="cell num on-disk" role="gridcell"></div>' +
    CELL +
    CELL +
    CELL +
    '</div>',
);

const LINK_ELEMENT = parsed(LINK_MARK);
const WARN_ELEMENT = parsed(`<b class="warn" title="${WARN_TITLE}">!</b>`);
const LOADING_ELEMENT = parsed('<span class="loading-mark"> …</span>');

/** A text node as the only child of each cell that shows a text, so that a change is one write. */
function textIn(cell) {
  const text = document.createTextNode('');
  cell.appendChild(text);
  return text;
}

function makeRowElement(kind) {
  const element = (kind === 'node' ? NODE_ROW : MORE_ROW).cloneNode(true);
  const cells = element.children;
  const nameCell = cells[0];
  element.qd = {
    kind,
    row: undefined,
    nameCell,
    twisty: nameCell.firstChild,
    label: nameCell.lastChild,
    labelText: textIn(nameCell.lastChild),
    bar: cells[1],
    percent: textIn(cells[2]),
    size: textIn(cells[3]),
    onDiskCell: cells[4],
    onDisk: textIn(cells[4]),
    files: kind === 'node' ? textIn(cells[5]) : undefined,
    dirs: kind === 'node' ? textIn(cells[6]) : undefined,
    date: kind === 'node' ? textIn(cells[7]) : undefined,
    level: undefined,
    warn: undefined,
    loadingMark: undefined,
    link: undefined,
    // What is written now (undefined: nothing yet).
    key: undefined,
    node: undefined,
    depth: undefined,
    setSize: undefined,
    pos: undefined,
    expanded: undefined,
    loading: undefined,
    selected: undefined,
    percentValue: undefined,
    title: undefined,
    count: undefined,
  };
  return element;
}

function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function setText(text, value) {
  if (text.data !== value) text.data = value;
}

/** Adds or removes an optional mark of a row, made from `model`, placed before `before` in `cell`. */
function toggleMark(q, field, show, model, cell, before) {
  if (show && !q[field]) {
    q[field] = model.cloneNode(true);
    cell.insertBefore(q[field], before);
  } else if (!show && q[field]) {
    q[field].remove();
    q[field] = undefined;
  }
}

function fillCommon(element, q, row, selected) {
  if (q.depth !== row.depth) {
    q.depth = row.depth;
    element.setAttribute('aria-level', String(row.depth + 1));
    q.nameCell.style.setProperty('--depth', String(row.depth));
    const capped = row.depth >= DEPTH_CAP;
    toggleMark(q, 'level', capped, LEVEL_ELEMENT, q.nameCell, q.label);
    if (capped) {
      q.level.textContent = String(row.depth + 1);
      q.level.title = `Level ${row.depth + 1}`;
    }
  }
  const setSize = row.setSize;
  if (q.setSize !== setSize) {
    q.setSize = setSize;
    element.setAttribute('aria-setsize', String(setSize));
  }
  if (q.pos !== row.pos) {
    q.pos = row.pos;
    element.setAttribute('aria-posinset', String(row.pos));
  }
  const loading = Boolean(row.loading);
  if (q.loading !== loading) {
    q.loading = loading;
    element.classList.toggle('loading', loading);
    toggleMark(q, 'loadingMark', loading, LOADING_ELEMENT, q.nameCell, null);
  }
  if (q.selected !== selected) {
    q.selected = selected;
    element.classList.toggle('selected', selected);
    element.setAttribute('aria-selected', String(selected));
  }
  const percent = rowShare(row, state.measure);
  if (q.percentValue !== percent) {
    q.percentValue = percent;
    // The bar is drawn by the cell's ::before, one element less per row.
    q.bar.style.setProperty('--p', `${percent}%`);
    setText(q.percent, `${percent.toFixed(1)} %`);
  }
}

const LEVEL_ELEMENT = parsed('<span class="level"></span>');

function fillNodeRow(element, q, row, selected) {
  const n = row.node;
  if (q.node !== n) {
    q.node = n;
    const id = Number(n.id);
    element.id = `row-${id}`;
    element.setAttribute('data-id', String(id));
    element.title = fullPath(n);
    const icon = `cell name-cell ${n.isDir ? 'icon-folder' : 'icon-file'}`;
    if (q.nameCell.className !== icon) q.nameCell.className = icon;
    setText(q.labelText, n.name === undefined || n.name === null ? '' : String(n.name));
    toggleMark(q, 'warn', Boolean(n.error), WARN_ELEMENT, q.nameCell, q.label.nextSibling);
    setText(q.size, formatBytes(n.size));
    toggleMark(q, 'link', Boolean(n.countedElsewhere), LINK_ELEMENT, q.onDiskCell, q.onDisk);
    setText(q.onDisk, formatBytes(n.allocated ?? 0));
    setText(q.files, n.isDir ? formatCount(n.files) : '');
    setText(q.dirs, n.isDir ? formatCount(n.dirs) : '');
    setText(q.date, formatDate(n.modified));
    const twisty = Boolean(n.isDir && n.hasChildren);
    if (twisty) q.twisty.setAttribute('data-toggle', String(id));
    else q.twisty.removeAttribute('data-toggle');
    if (!twisty) {
      q.expanded = undefined;
      element.removeAttribute('aria-expanded');
      if (q.twisty.firstChild) q.twisty.textContent = '';
    }
  }
  if (n.isDir && n.hasChildren && q.expanded !== row.expanded) {
    q.expanded = row.expanded;
    element.setAttribute('aria-expanded', String(row.expanded));
    q.twisty.textContent = row.expanded ? '▾' : '▸';
  }
  fillCommon(element, q, row, selected);
}

function fillMoreRow(element, q, row, selected) {
  if (q.key !== row.parentId) {
    q.key = row.parentId;
    const id = Number(row.parentId);
    element.id = `row-more-${id}`;
    element.setAttribute('data-more', String(id));
    q.title = undefined;
  }
  if (q.count !== row.count || q.title === undefined) {
    q.count = row.count;
    const parent = recordMap(state.pages).get(row.parentId) ?? (state.root?.id === row.parentId ? state.root : null);
    const where = parent ? ` in ${fullPath(parent)}` : '';
    q.title = `${formatCount(row.count)} smaller items${where} — Enter shows the next ones`;
    element.title = q.title;
    setText(q.labelText, `${formatCount(row.count)} smaller items`);
  }
  setText(q.size, formatBytes(row.size));
  setText(q.onDisk, formatBytes(row.allocated ?? 0));
  fillCommon(element, q, row, selected);
}

function fillRow(element, row, selected) {
  const q = element.qd;
  if (q.row === row && q.selected === selected && q.setSize === row.setSize && q.loading === Boolean(row.loading) && q.measure === state.measure) {
    return;
  }
  q.row = row;
  q.measure = state.measure;
  if (q.kind === 'node') fillNodeRow(element, q, row, selected);
  else fillMoreRow(element, q, row, selected);
}

// The tree on screen: its elements, the row element drawn for each row key in view, and the
// row elements out of use, by kind.
let view;

export function treeElement() {
  return el.main.querySelector('.tree');
}

export function focusTree() {
  const tree = treeElement();
  if (tree && document.activeElement !== tree) tree.focus({ preventScroll: true });
}

function ensureView() {
  const tree = treeElement();
  if (view && view.tree === tree) return view;
  view?.resize.disconnect();
  el.main.innerHTML =
    '<div class="tree" role="treegrid" aria-label="Folder sizes" tabindex="0" aria-rowcount="1">' +
    `<div class="tree-head-wrap" role="rowgroup">${TREE_HEAD}</div>` +
    '<div class="tree-body"><div class="tree-rows" role="rowgroup"></div></div></div>';
  const made = el.main.querySelector('.tree');
  const body = made.querySelector('.tree-body');
  const v = {
    tree: made,
    body,
    rowsBox: made.querySelector('.tree-rows'),
    drawn: new Map(),
    spare: { node: [], more: [] },
    path: undefined,
    height: undefined,
    count: undefined,
    active: undefined,
    // The body's scroll offset as last read in its scroll event or set here: drawing after a
    // change in the same task would otherwise wait for a layout to read it.
    top: 0,
    // The body's height, kept by an observer so that drawing never has to ask for a layout.
    viewHeight: body.clientHeight,
    resize: new ResizeObserver(() => {
      const h = body.clientHeight;
      if (h === v.viewHeight) return;
      v.viewHeight = h;
      drawWindow();
    }),
  };
  v.resize.observe(body);
  view = v;
  body.addEventListener(
    'scroll',
    () => {
      v.top = body.scrollTop;
      drawWindow();
    },
    { passive: true },
  );
  return view;
}

function placeRow(element, index) {
  if (element.qdIndex === index) return;
  element.qdIndex = index;
  element.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
  element.setAttribute('aria-rowindex', String(index + 2));
}

/** Draws the rows in view (and the selected row wherever it is) from the model. */
function drawWindow() {
  const v = view;
  if (!v || !v.tree.isConnected) return;
  const rows = state.rows;
  const total = rows.length;
  let scroll = v.top;
  const height = total * ROW_HEIGHT;
  if (v.height !== height) {
    v.height = height;
    v.rowsBox.style.height = `${height}px`;
    // Only a body that got shorter than the view's bottom can have clamped its offset; asking
    // for the offset then costs a layout, a rare one.
    if (height < scroll + v.viewHeight) {
      const now = v.body.scrollTop;
      if (now !== scroll) v.clamped = true;
      scroll = now;
      v.top = now;
    }
  }
  if (v.count !== total) {
    v.count = total;
    v.tree.setAttribute('aria-rowcount', String(total + 1));
  }
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total - 1, Math.ceil((scroll + v.viewHeight) / ROW_HEIGHT) + OVERSCAN);
  const selected = selectedIndex();
  const indexes = [];
  if (selected >= 0 && selected < first) indexes.push(selected);
  for (let i = first; i <= last; i += 1) indexes.push(i);
  if (selected > last) indexes.push(selected);

  // Rows still in view keep their elements; the others take the elements that left the view.
  const old = v.drawn;
  const drawn = new Map();
  const elements = new Array(indexes.length);
  for (let k = 0; k < indexes.length; k += 1) {
    const row = rows[indexes[k]];
    const key = rowKey(row);
    const element = old.get(key);
    if (element && element.qd.kind === row.kind) {
      old.delete(key);
      elements[k] = element;
    }
  }
  // The elements freed are taken in document order, so that rows that all changed (a folder
  // closed above them) keep their elements where they are.
  const freed = { node: [], more: [] };
  const taken = { node: 0, more: 0 };
  for (const element of old.values()) freed[element.qd.kind].push(element);
  for (let k = 0; k < indexes.length; k += 1) {
    const i = indexes[k];
    const row = rows[i];
    let element = elements[k];
    if (!element) {
      const kind = row.kind;
      element = freed[kind][taken[kind]++] ?? v.spare[kind].pop() ?? makeRowElement(kind);
      elements[k] = element;
    }
    fillRow(element, row, i === selected);
    placeRow(element, i);
    drawn.set(rowKey(row), element);
  }
  for (const kind of ['node', 'more']) {
    for (let k = taken[kind]; k < freed[kind].length; k += 1) {
      freed[kind][k].remove();
      v.spare[kind].push(freed[kind][k]);
    }
  }
  orderRows(v.rowsBox, elements);
  v.drawn = drawn;
  const active = selected >= 0 ? drawn.get(rowKey(rows[selected])).id : '';
  if (v.active !== active) {
    v.active = active;
    v.tree.setAttribute('aria-activedescendant', active);
  }
  showSelectedPath(selected >= 0 ? rows[selected] : undefined);
}

/**
 * Puts the row elements in document order, which is screen order: what a screen reader and a
 * search of the page walk through. Moving an element costs its whole style and layout again, so
 * the longest run of elements already in order stays and only the others move.
 */
function orderRows(box, elements) {
  const position = new Map();
  let p = 0;
  for (let child = box.firstElementChild; child; child = child.nextElementSibling) position.set(child, p++);
  // Longest increasing run of positions (patience sorting), as flags on `elements`.
  const tails = [];
  const tailAt = [];
  const before = new Array(elements.length).fill(-1);
  for (let k = 0; k < elements.length; k += 1) {
    const at = position.get(elements[k]);
    if (at === undefined) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tails[mid] < at) lo = mid + 1;
      else hi = mid;
    }
    tails[lo] = at;
    tailAt[lo] = k;
    before[k] = lo > 0 ? tailAt[lo - 1] : -1;
  }
  const stays = new Array(elements.length).fill(false);
  for (let k = tails.length > 0 ? tailAt[tails.length - 1] : -1; k >= 0; k = before[k]) stays[k] = true;
  let next = null;
  for (let k = elements.length - 1; k >= 0; k -= 1) {
    if (!stays[k]) box.insertBefore(elements[k], next);
    next = elements[k];
  }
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

/** The scroll offset that brings the row at `index` into view, or undefined when it is in view. */
function offsetFor(v, index, top) {
  const rowTop = index * ROW_HEIGHT;
  const bottom = rowTop + ROW_HEIGHT;
  if (rowTop < top) return rowTop;
  if (bottom > top + v.viewHeight) return bottom - v.viewHeight;
  return undefined;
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

export async function loadChildren(id, hint) {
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
    refreshBlock(id, hint);
  });
}

// Marks the "more" row of `parentId` as loading, or not; gives its index, or -1.
function markMoreLoading(parentId, loading, hint) {
  if (!modelCurrent()) return -1;
  const index = keyIndex(`more-${parentId}`, hint);
  if (index >= 0) state.rows[index].loading = loading;
  return index;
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
    const hint = markMoreLoading(parentId, true);
    if (redraw) drawWindow();
    const shown = page.items.length;
    let next;
    try {
      next = await api.children(generation, parentId, shown, byMeasure());
    } catch (error) {
      if (state.pages !== pages || state.generation !== generation) return;
      markMoreLoading(parentId, false, hint);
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
    const at = keyIndex(`more-${parentId}`, hint);
    if (at < 0) return;
    const more = state.rows[at];
    const parent = recordMap(pages).get(parentId) ?? (state.root?.id === parentId ? state.root : undefined);
    if (!parent) return;
    const wasSelected = state.selected === `more-${parentId}`;
    // The "more" row ends its folder's block; the new rows take its place, and the rows shown
    // before keep theirs in a set that grows with them (one write, however many there are).
    spliceRows(at, 1, pageRows(parent, merged, more.depth, shown, state.expanded, pages, more.set));
    // The first new item takes the place (and the selection) of the old "more" row.
    if (wasSelected && items.length > 0) selectAt(at);
  });
  if (redraw && state.pages === pages) {
    drawWindow();
    updateToolbar();
  }
}

/** Opens, closes or toggles the folder `id`; opening loads its page the first time. */
export async function toggleNode(id, how = Expand.Toggle) {
  const opening = how === Expand.Toggle ? !state.expanded.has(id) : how === Expand.Open;
  const hint = modelCurrent() ? keyIndex(id) : -1;
  if (opening) {
    state.expanded.add(id);
    refreshBlock(id, hint);
    renderTree();
    focusTree();
    await loadChildren(id, hint);
  } else {
    state.expanded.delete(id);
    refreshBlock(id, hint);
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

/**
 * Selects the row with this key (a node's id or a "more" row's key); `index`, where known (the
 * row element's place), spares a search of the rows for it.
 */
export function selectRow(key, index = -1) {
  if (index >= 0 && index < state.rows.length && rowKey(state.rows[index]) === key) selectAt(index);
  else state.selected = key;
  renderTree();
  updateToolbar();
  focusTree();
}

/** Selects the row at index `target`, clamped to the rows, and scrolls to it. */
export function moveSelection(target) {
  const rows = state.rows;
  if (rows.length === 0) return;
  const i = Math.min(Math.max(target, 0), rows.length - 1);
  const v = view;
  const drawn = v && v.tree.isConnected && modelCurrent();
  if (drawn) {
    const want = offsetFor(v, i, v.top);
    if (want !== undefined) {
      v.body.scrollTop = want;
      v.top = want;
    }
  }
  selectAt(i);
  if (drawn) drawWindow();
  else renderTree();
  updateToolbar();
  focusTree();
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
