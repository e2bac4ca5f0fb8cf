// The size tree: its markup, the folders' pages, opening and closing, the re-expansion after a
// rescan or delete, selection and scrolling.
import * as api from './api.js';
import { el } from './dom.js';
import { toast } from './notices.js';
import { selectedNode, state } from './state.js';
import { updateToolbar } from './status.js';
import { escapeHtml, formatBytes, formatCount, formatDate, percentOf, rowIndex, visibleRows } from './view.js';

const { STALE, errorText } = api;

/** What `toggleNode` does with a folder. */
export const Expand = Object.freeze({ Open: 'open', Close: 'close', Toggle: 'toggle' });

const TREE_HEAD =
  '<div class="tree-head" role="row">' +
  '<div class="cell" role="columnheader">Name</div>' +
  '<div class="cell" role="columnheader">% of parent</div>' +
  '<div class="cell num" role="columnheader"></div>' +
  '<div class="cell num" role="columnheader">Size</div>' +
  '<div class="cell num" role="columnheader">Files</div>' +
  '<div class="cell num" role="columnheader">Folders</div>' +
  '<div class="cell num" role="columnheader">Last modified</div>' +
  '</div>';

/** Rows per block of the tree body; see `.rows` in the style sheet. */
const ROWS_PER_BLOCK = 64;

// Most record texts need no escaping; testing first skips five replacements per text.
const NEEDS_ESCAPE = /[&<>"']/;

function esc(text) {
  const s = text === undefined || text === null ? '' : String(text);
  return NEEDS_ESCAPE.test(s) ? escapeHtml(s) : s;
}

// The bar is drawn by the cell's ::before, one element less per row.
function shareCells(size, parentSize) {
  const percent = percentOf(size, parentSize);
  return (
    `<div class="cell bar" role="gridcell" style="--p:${percent}%"></div>` +
    `<div class="cell num" role="gridcell">${percent.toFixed(1)} %</div>`
  );
}

const WARN_MARK = '<b class="warn" title="Access denied — this folder could not be read">!</b>';
const LOADING_MARK = '<span class="loading-mark"> …</span>';

// The icon is the name cell's ::before (folder or file by the cell's class).
function nodeRowHtml(row, index) {
  const n = row.node;
  const id = Number(n.id);
  const selected = id === state.selected;
  const twisty = n.isDir && n.hasChildren;
  const classes = `row${selected ? ' selected' : ''}${row.loading ? ' loading' : ''}`;
  const expandedAttr = twisty ? ` aria-expanded="${row.expanded}"` : '';
  const mark = twisty
    ? `<span class="twisty" data-toggle="${id}">${row.expanded ? '▾' : '▸'}</span>`
    : '<span class="twisty"></span>';
  return (
    `<div class="${classes}" id="row-${id}" data-id="${id}" data-index="${index}" role="row" aria-level="${row.depth + 1}" aria-selected="${selected}"${expandedAttr}>` +
    `<div class="cell name-cell ${n.isDir ? 'icon-folder' : 'icon-file'}" role="gridcell" style="--depth:${row.depth}">${mark}` +
    `<span class="name">${esc(n.name)}</span>${n.error ? WARN_MARK : ''}${row.loading ? LOADING_MARK : ''}</div>` +
    shareCells(n.size, row.parentSize) +
    `<div class="cell num size" role="gridcell">${esc(formatBytes(n.size))}</div>` +
    `<div class="cell num" role="gridcell">${n.isDir ? esc(formatCount(n.files)) : ''}</div>` +
    `<div class="cell num" role="gridcell">${n.isDir ? esc(formatCount(n.dirs)) : ''}</div>` +
    `<div class="cell num date" role="gridcell">${esc(formatDate(n.modified))}</div>` +
    '</div>'
  );
}

function moreRowHtml(row) {
  return (
    `<div class="row row-more" role="row" aria-level="${row.depth + 1}">` +
    `<div class="cell name-cell" role="gridcell" style="--depth:${row.depth}"><span class="twisty"></span>` +
    `<span class="more-text">${esc(formatCount(row.count))} smaller items</span></div>` +
    shareCells(row.size, row.parentSize) +
    `<div class="cell num" role="gridcell">${esc(formatBytes(row.size))}</div>` +
    '<div class="cell num" role="gridcell"></div>' +
    '<div class="cell num" role="gridcell"></div>' +
    '<div class="cell num" role="gridcell"></div>' +
    '</div>'
  );
}

// Full blocks of rows are wrapped so that the engine skips style, layout and paint of every block
// out of view as one unit (and watches a few hundred blocks instead of every row for visibility);
// the rows after the last full block stand in the body directly.
function rowsHtml(rows) {
  const parts = [];
  const blocked = rows.length - (rows.length % ROWS_PER_BLOCK);
  for (let i = 0; i < rows.length; i += 1) {
    if (i % ROWS_PER_BLOCK === 0 && i < blocked) parts.push('<div class="rows">');
    const row = rows[i];
    parts.push(row.kind === 'node' ? nodeRowHtml(row, i) : moreRowHtml(row));
    if (i % ROWS_PER_BLOCK === ROWS_PER_BLOCK - 1 && i < blocked) parts.push('</div>');
  }
  return parts.join('');
}

export function treeElement() {
  return el.main.querySelector('.tree');
}

export function focusTree() {
  const tree = treeElement();
  if (tree) tree.focus({ preventScroll: true });
}

export function renderTree() {
  if (!state.root) return;
  state.rows = visibleRows(state.root, state.expanded, state.pages);
  const oldBody = el.main.querySelector('.tree-body');
  const scrollTop = oldBody ? oldBody.scrollTop : 0;
  const active = selectedNode() ? `row-${Number(state.selected)}` : '';
  el.main.innerHTML =
    `<div class="tree" role="treegrid" aria-label="Folder sizes" tabindex="0" aria-activedescendant="${active}">` +
    `<div class="tree-head-wrap">${TREE_HEAD}</div><div class="tree-body" role="rowgroup"></div></div>`;
  // The rows go in separately: markup set on a <div> (not on <main>) can take the engine's fast
  // parser, about twice as quick on the tens of thousands of elements a big tree has.
  const body = el.main.querySelector('.tree-body');
  body.innerHTML = rowsHtml(state.rows);
  restoredScroll = null;
  if (scrollTop <= 0) return;
  // Setting the offset lays the body out at once; a new body already starts at the top.
  body.scrollTop = scrollTop;
  // Restoring the offset fires a scroll event later; it is not the user scrolling.
  restoredScroll = body.scrollTop > 0 ? { body, top: body.scrollTop } : null;
}

let restoredScroll = null;

/** Whether a scroll event is the one that renderTree's restored offset fires (once). */
export function isRestoreScroll(event) {
  const restored = restoredScroll;
  if (!restored || event.target !== restored.body) return false;
  restoredScroll = null;
  return restored.body.scrollTop === restored.top && restored.body.scrollLeft === 0;
}

// A folder's first page, fetched once per tree state. Calls already under way are shared, and an
// answer that arrives after the tree was replaced (new scan, rescan, delete) is dropped, so a page
// of an older tree never lands among the new pages.
const pagesInFlight = new WeakMap(); // pages map -> Map(id -> promise)

export async function loadChildren(id) {
  const generation = state.generation;
  const pages = state.pages;
  if (generation === undefined || pages.has(id)) return;
  let inFlight = pagesInFlight.get(pages);
  if (!inFlight) {
    inFlight = new Map();
    pagesInFlight.set(pages, inFlight);
  }
  if (inFlight.has(id)) {
    await inFlight.get(id);
    return;
  }
  const call = (async () => {
    try {
      const page = await api.children(generation, id);
      if (state.pages === pages && state.generation === generation) pages.set(id, page);
    } catch (error) {
      if (state.pages !== pages || state.generation !== generation) return;
      state.expanded.delete(id);
      const text = errorText(error);
      if (text !== STALE) toast(text, 'error');
    } finally {
      inFlight.delete(id);
    }
  })();
  inFlight.set(id, call);
  await call;
}

/** Opens, closes or toggles the folder `id`; opening loads its page the first time. */
export async function toggleNode(id, how = Expand.Toggle) {
  const opening = how === Expand.Toggle ? !state.expanded.has(id) : how === Expand.Open;
  if (opening) {
    state.expanded.add(id);
    renderTree();
    focusTree();
    await loadChildren(id);
  } else {
    state.expanded.delete(id);
  }
  renderTree();
  updateToolbar();
  focusTree();
}

/** Adopts a root record after a rescan or delete and reloads the open folders, breadth first. */
export async function reexpand(root) {
  state.root = root;
  state.pages = new Map();
  const queue = [root.id];
  for (let head = 0; head < queue.length; head += 1) {
    const id = queue[head];
    if (state.expanded.has(id)) await loadChildren(id);
    const page = state.pages.get(id);
    if (page && Array.isArray(page.items)) {
      for (const item of page.items) queue.push(item.id);
    }
  }
  if (rowIndex(visibleRows(state.root, state.expanded, state.pages), state.selected) < 0) {
    state.selected = root.id;
  }
}

function scrollSelectionIntoView() {
  const body = el.main.querySelector('.tree-body');
  const row = state.selected === undefined ? null : document.getElementById(`row-${state.selected}`);
  if (!body || !row) return;
  const top = row.offsetTop;
  const bottom = top + row.offsetHeight;
  if (top < body.scrollTop) body.scrollTop = top;
  else if (bottom > body.scrollTop + body.clientHeight) body.scrollTop = bottom - body.clientHeight;
}

export function selectRow(id) {
  state.selected = id;
  renderTree();
  updateToolbar();
  focusTree();
}

/** Selects the node row at or next to index `target` (never a "more" row) and scrolls to it. */
export function moveSelection(target) {
  const rows = state.rows;
  if (rows.length === 0) return;
  const current = rowIndex(rows, state.selected);
  const step = target < current ? -1 : 1;
  let i = Math.min(Math.max(target, 0), rows.length - 1);
  while (i >= 0 && i < rows.length && rows[i].kind === 'more') i += step;
  if (i < 0 || i >= rows.length) return;
  selectRow(rows[i].node.id);
  scrollSelectionIntoView();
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
