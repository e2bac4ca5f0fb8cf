// The lists beside the size tree: the largest files, the bytes per file type and the search,
// each about the folder selected when the list was opened. Their rows are items like the tree's:
// the same item menu, keys, dialogs and notices act on the selected row (state.listNode), and a
// list is asked again after anything that changed the tree.
import * as api from './api.js';
import { ClipOp, clipboardSelected, propertiesSelected, revealSelected, runMenuAction } from './actions.js';
import { el } from './dom.js';
import { openMenu } from './item_menu.js';
import { readSearchForm, searchArgs, searchFormHtml, searchValues } from './search.js';
import { showInTree } from './show_in_tree.js';
import { idle, state } from './state.js';
import { updateToolbar } from './status.js';
import { focusTree, onDiskCell } from './tree.js';
import { GROUPS } from './treemap_colors.js';
import { FOLDER_GROUP } from './treemap_paint.js';
import { escapeHtml, formatBytes, formatCount, formatDate, measureOf, percentOf, rowIndex } from './view.js';
import { render } from './views.js';

const { STALE, errorText } = api;

/** The views of the switch, in order; the key picks one when the tree or a list has the focus. */
export const VIEWS = Object.freeze([
  { view: 'tree', label: 'Tree', key: '1' },
  { view: 'largest', label: 'Largest files', key: '2' },
  { view: 'types', label: 'File types', key: '3' },
  { view: 'search', label: 'Search', key: '4' },
]);

export const LARGEST_LIMIT = 1000;
export const SEARCH_LIMIT = 10000;
const PAGE_STEP = 15;
/** Menu entries after which the tree changed, so the list is asked again. */
const CHANGING = new Set(['rescan', 'delete', 'delete-permanent']);

// view -> { generation, scopeId, answer, loading, error, index }
const lists = new Map();
// The folder the lists are about: { generation, id, name }.
let scope;
// The search's last submitted arguments; no search runs before the first submit.
let lastSearch;

function rootScope() {
  return { generation: state.generation, id: state.root.id, name: state.root.name };
}

// The folder of the tree's selection: itself, or the folder a selected file is in.
function scopeFromTree() {
  const index = rowIndex(state.rows, state.selected);
  const node = index >= 0 ? state.rows[index].node : undefined;
  if (!node) return rootScope();
  if (node.isDir) return { generation: state.generation, id: node.id, name: node.name };
  const parent = state.rows[rowIndex(state.rows, node.parentId)]?.node;
  return parent ? { generation: state.generation, id: parent.id, name: parent.name } : rootScope();
}

function items(entry) {
  const answer = entry?.answer;
  if (!answer) return [];
  const list = state.view === 'types' ? answer.types : answer.items;
  return Array.isArray(list) ? list : [];
}

function currentEntry() {
  return lists.get(state.view);
}

function syncListNode() {
  const entry = currentEntry();
  state.listNode = state.view === 'types' || !entry ? undefined : items(entry)[entry.index];
}

async function fetchList(view) {
  if (!state.root || state.generation === undefined) return;
  if (!scope || scope.generation !== state.generation) scope = rootScope();
  if (view === 'search' && !lastSearch) return;
  const at = scope;
  const generation = state.generation;
  const previous = lists.get(view);
  const entry = { generation, scopeId: at.id, answer: previous?.answer, loading: true, error: '', index: previous?.index ?? 0 };
  lists.set(view, entry);
  if (state.view === view) renderList();
  try {
    let answer;
    if (view === 'largest') answer = await api.largestFiles(generation, at.id, LARGEST_LIMIT);
    else if (view === 'types') answer = await api.typeTotals(generation, at.id);
    else answer = await api.searchItems(generation, at.id, { ...lastSearch, limit: SEARCH_LIMIT });
    if (lists.get(view) !== entry) return;
    entry.answer = answer;
  } catch (error) {
    if (lists.get(view) !== entry) return;
    const text = errorText(error);
    if (text === STALE && state.generation === generation && state.root && at.id !== state.root.id) {
      // The folder itself went (deleted, or replaced by a rescan): the lists are about all of it.
      scope = rootScope();
      fetchList(view);
      return;
    }
    entry.answer = undefined;
    entry.error = text === STALE ? 'This folder no longer exists.' : text;
  }
  entry.loading = false;
  entry.index = Math.max(0, Math.min(entry.index, items(entry).length - 1));
  if (state.view === view) {
    syncListNode();
    render();
  }
}

/** Asks the open list again (after the tree changed); the others are asked when next shown. */
export function refreshList() {
  for (const view of [...lists.keys()]) if (view !== state.view) lists.delete(view);
  if (state.view !== 'tree') fetchList(state.view);
}

/** The type row selected in File types, or undefined when another view is shown. */
export function pickedType() {
  if (state.view !== 'types') return undefined;
  const entry = currentEntry();
  return entry ? items(entry)[entry.index] : undefined;
}

export function switchView(view) {
  if (!state.root || state.scanning || !VIEWS.some((v) => v.view === view)) return;
  if (view === state.view) {
    focusView();
    return;
  }
  if (state.view === 'tree') scope = scopeFromTree();
  state.view = view;
  syncListNode();
  render();
  // Computed afresh each time a list is shown: the tree may have changed since.
  if (view !== 'tree') fetchList(view);
  focusView();
}

export function focusView() {
  if (state.view === 'tree') {
    focusTree();
    return;
  }
  el.main.querySelector('.list')?.focus({ preventScroll: true });
}

/** Carries out an item-menu entry, then brings the open list up to date. */
export async function runItemAction(action) {
  await runMenuAction(action);
  if (state.view !== 'tree' && CHANGING.has(action)) refreshList();
  if (state.view !== 'tree' && action !== 'rename') focusView();
}

// ---- markup ---------------------------------------------------------------------------------

let tabs;

function syncTabs() {
  if (!tabs) return;
  const shown = Boolean(state.root) && !state.scanning;
  // Another tree (or none): back to the tree view, whose selection the lists start from.
  if (!state.root || (state.view !== 'tree' && scope && scope.generation !== state.generation)) {
    state.view = 'tree';
    state.listNode = undefined;
  }
  tabs.hidden = !shown;
  for (const button of tabs.querySelectorAll('[role="tab"]')) {
    const on = button.dataset.view === state.view;
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
  }
}

function shareCells(size, whole) {
  const percent = percentOf(size, whole);
  return (
    `<div class="cell bar" role="gridcell" style="--p:${percent}%"></div>` +
    `<div class="cell num" role="gridcell">${percent.toFixed(1)} %</div>`
  );
}

const HEADS = {
  largest: ['Name', '% of folder', '', 'Size', 'On disk', 'Last modified', 'In folder', ''],
  search: ['Name', '% of folder', '', 'Size', 'On disk', 'Files', 'Last modified', 'In folder', ''],
  types: ['Group', 'Type', '% of folder', '', 'Size', 'Files', ''],
};
const NUM_HEADS = new Set(['Size', 'On disk', 'Files', 'Last modified']);

function headHtml(view) {
  return (
    `<div class="list-head" role="row">` +
    HEADS[view]
      .map((text, i) => {
        // File types lead with the treemap's colour of each type's group.
        const at = view === 'types' ? i - 1 : i;
        return `<div class="cell${at === 2 || NUM_HEADS.has(text) ? ' num' : ''}" role="columnheader">${escapeHtml(text)}</div>`;
      })
      .join('') +
    '</div>'
  );
}

function itemRowHtml(view, item, index, total, selected) {
  const counts = view === 'search' ? `<div class="cell num" role="gridcell">${item.isDir ? escapeHtml(formatCount(item.files)) : ''}</div>` : '';
  return (
    `<div class="row list-row${selected ? ' selected' : ''}" id="lrow-${index}" data-index="${index}" role="row" aria-selected="${selected}">` +
    `<div class="cell name-cell ${item.isDir ? 'icon-folder' : 'icon-file'}" role="gridcell"><span class="name">${escapeHtml(item.name)}</span></div>` +
    shareCells(measureOf(item, state.measure), total) +
    `<div class="cell num size" role="gridcell">${escapeHtml(formatBytes(item.size))}</div>` +
    onDiskCell(item) +
    counts +
    `<div class="cell num date" role="gridcell">${escapeHtml(formatDate(item.modified))}</div>` +
    `<div class="cell folder-cell" role="gridcell" title="${escapeHtml(item.folder)}">${escapeHtml(item.folder)}</div>` +
    `<div class="cell" role="gridcell"><button class="btn-link show-in-tree" type="button" data-show="${index}" tabindex="-1">Show in tree</button></div>` +
    '</div>'
  );
}

export function typeLabel(ext) {
  return ext === '' ? '(no extension)' : `.${ext}`;
}

function groupCellHtml(group) {
  const g = GROUPS[Number.isInteger(group) && group >= 0 && group < FOLDER_GROUP ? group : 0];
  return (
    `<div class="cell group-cell" role="gridcell" data-group="${g.key}">` +
    `<i class="swatch" style="--swatch-light:${g.light};--swatch-dark:${g.dark}"></i>${escapeHtml(g.label)}</div>`
  );
}

function typeRowHtml(type, index, total, selected) {
  return (
    `<div class="row list-row type-row${selected ? ' selected' : ''}" id="lrow-${index}" data-index="${index}" role="row" aria-selected="${selected}">` +
    groupCellHtml(type.group) +
    `<div class="cell name-cell" role="gridcell"><span class="name">${escapeHtml(typeLabel(type.ext))}</span></div>` +
    shareCells(type.size, total) +
    `<div class="cell num size" role="gridcell">${escapeHtml(formatBytes(type.size))}</div>` +
    `<div class="cell num" role="gridcell">${escapeHtml(formatCount(type.files))}</div>` +
    `<div class="cell" role="gridcell">${type.ext === '' ? '' : `<button class="btn-link find-type" type="button" data-find="${index}" tabindex="-1">Find these files</button>`}</div>` +
    '</div>'
  );
}

/** "1 file", "2 files": the count and the word it takes. */
function counted(n, one, many) {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

function captionText(view, entry) {
  const where = scope ? scope.name : '';
  if (view === 'search' && !lastSearch) return `Search below ${where}: a name pattern with * and ?, and any of the bounds.`;
  if (!entry) return '';
  if (entry.error) return entry.error;
  const answer = entry.answer;
  if (!answer) return entry.loading ? 'Working…' : '';
  const shown = items(entry).length;
  const more = answer.moreCount > 0 ? ` and ${formatCount(answer.moreCount)} more not listed` : '';
  const busy = entry.loading ? ' (updating…)' : '';
  if (view === 'largest') {
    const what = shown === 1 ? 'The largest file' : `The ${formatCount(shown)} largest files`;
    return `${what} below ${where}${more}${busy}`;
  }
  if (view === 'types') {
    return `${counted(shown, 'file type', 'file types')} below ${where}, ${formatBytes(answer.size)} in ${counted(answer.files, 'file', 'files')}${busy}`;
  }
  return `${counted(shown, 'item', 'items')} found below ${where}${more}${busy}`;
}

function bodyHtml(view, entry) {
  const list = items(entry);
  const total = entry?.answer?.size;
  // Items share their folder's total in the measure the toolbar chose; file types have lengths only.
  const itemTotal = measureOf(entry?.answer, state.measure);
  const parts = [];
  for (let i = 0; i < list.length; i += 1) {
    const selected = i === entry.index;
    parts.push(view === 'types' ? typeRowHtml(list[i], i, total, selected) : itemRowHtml(view, list[i], i, itemTotal, selected));
  }
  return parts.join('');
}

export function renderList() {
  syncTabs();
  const view = state.view;
  const entry = currentEntry();
  let shell = el.main.querySelector(`.list-view[data-view="${view}"]`);
  if (!shell) {
    // The shell (and the search box with what was typed in it) is built once per showing; a
    // new answer replaces only the caption and the rows.
    el.main.innerHTML =
      `<div class="list-view" data-view="${view}">` +
      (view === 'search' ? searchFormHtml() : '') +
      '<div class="list-caption" aria-live="polite"></div>' +
      `<div class="list list-${view}" role="grid" tabindex="0" aria-label="${escapeHtml(VIEWS.find((v) => v.view === view).label)}">` +
      `<div class="list-head-wrap">${headHtml(view)}</div><div class="list-body" role="rowgroup"></div></div></div>`;
    shell = el.main.querySelector('.list-view');
  }
  shell.querySelector('.list-caption').textContent = captionText(view, entry);
  const list = shell.querySelector('.list');
  list.querySelector('.list-body').innerHTML = bodyHtml(view, entry);
  list.setAttribute('aria-activedescendant', entry && items(entry).length > 0 ? `lrow-${entry.index}` : '');
}

// ---- input ----------------------------------------------------------------------------------

function select(index, scroll = true) {
  const entry = currentEntry();
  const list = items(entry);
  if (list.length === 0) return;
  entry.index = Math.max(0, Math.min(index, list.length - 1));
  syncListNode();
  renderList();
  updateToolbar();
  focusView();
  if (!scroll) return;
  const body = el.main.querySelector('.list-body');
  const row = document.getElementById(`lrow-${entry.index}`);
  if (!body || !row) return;
  if (row.offsetTop < body.scrollTop) body.scrollTop = row.offsetTop;
  else if (row.offsetTop + row.offsetHeight > body.scrollTop + body.clientHeight)
    body.scrollTop = row.offsetTop + row.offsetHeight - body.clientHeight;
}

function findType(index) {
  const type = currentEntry()?.answer?.types?.[index];
  if (!type || type.ext === '') return;
  lastSearch = { pattern: `*.${type.ext}`, minSize: 0, modifiedAfter: 0, modifiedBefore: 0 };
  Object.assign(searchValues, { pattern: `*.${type.ext}`, minSize: '', after: '', before: '' });
  switchView('search');
}

function rowIndexOf(target) {
  const row = target instanceof Element ? target.closest('.list-row') : null;
  return row && el.main.contains(row) ? Number(row.dataset.index) : -1;
}

function onClick(event) {
  if (state.view === 'tree') return;
  const show = event.target instanceof Element ? event.target.closest('[data-show]') : null;
  const find = event.target instanceof Element ? event.target.closest('[data-find]') : null;
  const index = rowIndexOf(event.target);
  if (index < 0) return;
  if (find) {
    findType(index);
    return;
  }
  select(index, false);
  if (show) showInTree(state.listNode);
  else if (event.detail === 2) {
    if (state.view === 'types') findType(index);
    else showInTree(state.listNode);
  }
}

function onContextMenu(event) {
  if (state.view === 'tree' || state.view === 'types') return;
  const index = rowIndexOf(event.target);
  if (index < 0) return;
  event.preventDefault();
  select(index, false);
  openMenu(event.clientX, event.clientY);
}

function onListKey(event) {
  const entry = currentEntry();
  const at = entry ? entry.index : 0;
  const key = event.key;
  const onlyCtrl = event.ctrlKey && !event.altKey && !event.shiftKey;
  const isItems = state.view !== 'types';
  if (key === 'ArrowDown') select(at + 1);
  else if (key === 'ArrowUp') select(at - 1);
  else if (key === 'Home') select(0);
  else if (key === 'End') select(Number.MAX_SAFE_INTEGER);
  else if (key === 'PageDown') select(at + PAGE_STEP);
  else if (key === 'PageUp') select(at - PAGE_STEP);
  else if (!isItems && key === 'Enter') findType(at);
  else if (!isItems) return;
  else if (onlyCtrl && key.toLowerCase() === 'c') clipboardSelected(ClipOp.Copy);
  else if (onlyCtrl && key.toLowerCase() === 'x') clipboardSelected(ClipOp.Cut);
  else if (event.altKey && key === 'Enter') propertiesSelected();
  else if (event.shiftKey && key === 'Enter') showInTree(state.listNode);
  else if (key === 'Enter') revealSelected();
  else if (key === 'ContextMenu' || (event.shiftKey && key === 'F10')) {
    const row = document.getElementById(`lrow-${at}`);
    if (row) {
      const box = row.getBoundingClientRect();
      openMenu(box.left + 40, box.bottom);
    }
  } else if (key === 'Delete') runItemAction(event.shiftKey ? 'delete-permanent' : 'delete');
  else if (key === 'F5') runItemAction('rescan');
  else if (key === 'F2') runItemAction('rename');
  else return;
  event.preventDefault();
}

function onSubmit(event) {
  const form = event.target instanceof Element ? event.target.closest('.search-form') : null;
  if (!form) return;
  event.preventDefault();
  const asked = searchArgs(readSearchForm(form));
  if (asked.error) {
    el.main.querySelector('.list-caption').textContent = asked.error;
    return;
  }
  lastSearch = asked.args;
  fetchList('search');
}

function inTextField(target) {
  return target instanceof Element && Boolean(target.closest('input, select, textarea'));
}

function onDocumentKey(event) {
  if (!state.root || state.scanning || document.querySelector('dialog[open]') || !el.itemMenu.hidden) return;
  const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
  if (event.ctrlKey && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 'f') {
    event.preventDefault();
    switchView('search');
    el.main.querySelector('.search-form input[name="pattern"]')?.focus();
    return;
  }
  if (!plain || inTextField(event.target)) return;
  const pick = VIEWS.find((v) => v.key === event.key);
  if (!pick) return;
  event.preventDefault();
  switchView(pick.view);
}

function onTabKey(event) {
  const at = VIEWS.findIndex((v) => v.view === state.view);
  let next;
  if (event.key === 'ArrowRight') next = (at + 1) % VIEWS.length;
  else if (event.key === 'ArrowLeft') next = (at + VIEWS.length - 1) % VIEWS.length;
  else return;
  event.preventDefault();
  switchView(VIEWS[next].view);
  tabs.querySelector(`[data-view="${VIEWS[next].view}"]`)?.focus();
}

export function installLists() {
  tabs = document.createElement('div');
  tabs.id = 'view-tabs';
  tabs.className = 'view-tabs';
  tabs.setAttribute('role', 'tablist');
  tabs.setAttribute('aria-label', 'Views');
  tabs.hidden = true;
  tabs.innerHTML = VIEWS.map(
    (v) => `<button type="button" role="tab" data-view="${v.view}" title="${escapeHtml(v.label)} (${v.key})">${escapeHtml(v.label)}</button>`,
  ).join('');
  el.main.before(tabs);
  tabs.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-view]') : null;
    if (button) switchView(button.dataset.view);
  });
  tabs.addEventListener('keydown', onTabKey);
  el.main.addEventListener('click', onClick);
  el.main.addEventListener('contextmenu', onContextMenu);
  el.main.addEventListener('submit', onSubmit);
  el.main.addEventListener('keydown', (event) => {
    if (state.view === 'tree' || !(event.target instanceof Element) || !event.target.classList.contains('list')) return;
    onListKey(event);
  });
  document.addEventListener('keydown', onDocumentKey);
  // A rename from a list ends when its dialog closes.
  el.renameDialog.addEventListener('close', () => {
    if (state.view === 'tree') return;
    refreshList();
    if (idle()) focusView();
  });
}

export { syncTabs };
