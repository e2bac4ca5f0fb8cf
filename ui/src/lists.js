// The lists beside the size tree: the largest files, the bytes per file type and the search,
// each about the folder selected when the list was opened. Their rows are items like the tree's:
// the same item menu, keys, dialogs and notices act on the selected row (state.listNode), and a
// list is asked again after anything that changed the tree. This module asks and takes input;
// the list view draws.
import * as api from './api.js';
import { ClipOp, clipboardSelected, propertiesSelected, revealSelected, runMenuAction } from './actions.js';
import { el } from './dom.js';
import { openMenu } from './item_menu.js';
import { csvFileName, listCsv, nextSort, sortedItems, typeLabel } from './list_columns.js';
import { listItems, scrollListRowIntoView, VIEWS } from './list_view.js';
import { rowIndex } from './rows.js';
import { readSearchForm, searchArgs, searchValues } from './search.js';
import { showInTree } from './show_in_tree.js';
import * as store from './store.js';
import { idle, state } from './store.js';
import { focusTree } from './tree_view.js';
import { escapeHtml } from './format.js';
import { toast } from './notices.js';
import { createTypeAhead, findTyped, isTypedKey } from './type_ahead.js';
import { copyText, downloadText } from './clip_text.js';

const { STALE, SUPERSEDED, errorText } = api;

export const LARGEST_LIMIT = 1000;
export const SEARCH_LIMIT = 10000;
const PAGE_STEP = 15;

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

function syncListNode() {
  const entry = state.lists.get(state.view);
  store.setListNode(state.view === 'types' || !entry ? undefined : listItems(state.view, entry)[entry.index]);
}

let queries = 0;

async function fetchList(view) {
  if (!state.root || state.generation === undefined) return;
  if (!state.listScope || state.listScope.generation !== state.generation) store.setListScope(rootScope());
  if (view === 'search' && !state.lastSearch) return;
  const at = state.listScope;
  const generation = state.generation;
  const previous = state.lists.get(view);
  const query = ++queries;
  const entry = { query, generation, scopeId: at.id, answer: previous?.answer, loading: true, error: '', index: previous?.index ?? 0 };
  store.setListEntry(view, entry);
  const current = () => state.lists.get(view)?.query === query;
  let answer;
  let failure = '';
  try {
    if (view === 'largest') answer = await api.largestFiles(generation, at.id, LARGEST_LIMIT);
    else if (view === 'types') answer = await api.typeTotals(generation, at.id);
    else answer = await api.searchItems(generation, at.id, { ...state.lastSearch, limit: SEARCH_LIMIT });
  } catch (error) {
    const text = errorText(error);
    // Overtaken by a newer query or a change of the tree, whose own answer follows.
    if (text === SUPERSEDED || !current()) return;
    if (text === STALE && state.generation === generation && state.root && at.id !== state.root.id) {
      // The folder itself went (deleted, or replaced by a rescan): the lists are about all of it.
      store.setListScope(rootScope());
      fetchList(view);
      return;
    }
    failure = text === STALE ? 'This folder no longer exists.' : text;
  }
  if (!current()) return;
  const answered = performance.now();
  // The entry as it stands now: a row picked while the answer was on its way stays picked.
  const done = { ...state.lists.get(view), answer: failure ? undefined : answer, error: failure, loading: false };
  done.index = Math.max(0, Math.min(done.index, listItems(view, done).length - 1));
  store.batch(() => {
    store.setListEntry(view, done);
    if (state.view === view) syncListNode();
  });
  // For the timings: from the answer to the frame that shows its rows.
  requestAnimationFrame(() =>
    setTimeout(() => performance.measure('list-rows', { start: answered, detail: { view, rows: listItems(view, done).length } }), 0),
  );
}

/** Asks the open list again (after the tree changed); the others are asked when next shown. */
export function refreshList() {
  store.dropListsBut(state.view);
  if (state.view !== 'tree') fetchList(state.view);
}

/** The type row selected in File types, or undefined when another view is shown. */
export function pickedType() {
  if (state.view !== 'types') return undefined;
  const entry = state.lists.get('types');
  return entry ? listItems('types', entry)[entry.index] : undefined;
}

export function switchView(view) {
  if (!state.root || state.scanning || !VIEWS.some((v) => v.view === view)) return;
  if (view === state.view) {
    focusView();
    return;
  }
  store.batch(() => {
    if (state.view === 'tree') store.setListScope(scopeFromTree());
    store.setView(view);
    syncListNode();
  });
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

/** Carries out an item-menu entry; the focus goes back to the list it came from. */
export async function runItemAction(action) {
  await runMenuAction(action);
  if (state.view !== 'tree' && action !== 'rename') focusView();
}

// ---- input ----------------------------------------------------------------------------------

function select(index, scroll = true) {
  const view = state.view;
  const entry = state.lists.get(view);
  const list = listItems(view, entry);
  if (list.length === 0) return;
  const at = Math.max(0, Math.min(index, list.length - 1));
  // Scrolled first, so that the rows are drawn once, at the new offset.
  if (scroll) scrollListRowIntoView(at);
  store.batch(() => {
    store.setListEntry(view, { ...entry, index: at });
    syncListNode();
  });
  focusView();
}

function findType(index) {
  const type = state.lists.get(state.view)?.answer?.types?.[index];
  if (!type || type.ext === '') return;
  store.setLastSearch({ pattern: `*.${type.ext}`, minSize: 0, modifiedAfter: 0, modifiedBefore: 0 });
  Object.assign(searchValues, { pattern: `*.${type.ext}`, minSize: '', after: '', before: '' });
  switchView('search');
}

function rowIndexOf(target) {
  const row = target instanceof Element ? target.closest('.list-row') : null;
  return row && el.main.contains(row) ? Number(row.dataset.index) : -1;
}

/** The items of a list's answer as the native side gave them. */
function answerItems(view, entry) {
  const answer = entry?.answer;
  const list = answer ? (view === 'types' ? answer.types : answer.items) : undefined;
  return Array.isArray(list) ? list : [];
}

/** Sorts the open list by a column (again: the other way), keeping its selected row selected. */
function sortBy(column) {
  const view = state.view;
  const sort = nextSort(view, column, state.listSorts.get(view));
  if (sort === state.listSorts.get(view)) return;
  const entry = state.lists.get(view);
  const picked = listItems(view, entry)[entry?.index ?? -1];
  const next = sortedItems(view, answerItems(view, entry), sort, state.measure);
  const index = picked ? Math.max(0, next.indexOf(picked)) : 0;
  scrollListRowIntoView(index);
  store.batch(() => {
    store.setListSort(view, sort, entry ? index : undefined);
    syncListNode();
  });
  focusView();
}

function rowCountText(n) {
  return n === 1 ? '1 row' : `${n.toLocaleString('en-US')} rows`;
}

async function copyCsv() {
  const view = state.view;
  const list = listItems(view, state.lists.get(view));
  if (list.length === 0) return;
  if (await copyText(listCsv(view, list))) toast(`${rowCountText(list.length)} copied as CSV.`);
  else toast('The list could not be put on the clipboard.', 'error');
}

function saveCsv() {
  const view = state.view;
  const list = listItems(view, state.lists.get(view));
  if (list.length === 0) return;
  downloadText(csvFileName(view), listCsv(view, list));
}

function onClick(event) {
  if (state.view === 'tree') return;
  const target = event.target instanceof Element ? event.target : null;
  const sort = target?.closest('[data-sort]');
  if (sort && el.main.contains(sort)) {
    sortBy(sort.dataset.sort);
    return;
  }
  if (target?.closest('.list-copy-csv')) {
    copyCsv();
    return;
  }
  if (target?.closest('.list-save-csv')) {
    saveCsv();
    return;
  }
  const show = target?.closest('[data-show]');
  const find = target?.closest('[data-find]');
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
  // Selecting may scroll the row fully into view, and a scroll closes the menu: it opens once
  // that scroll has been dispatched.
  const { clientX, clientY } = event;
  requestAnimationFrame(() => requestAnimationFrame(() => openMenu(clientX, clientY)));
}

function onListKey(event) {
  const entry = state.lists.get(state.view);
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
  else if (!isItems) {
    if (!typeToRow(event, at)) return;
  }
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
  else if (event.ctrlKey && event.shiftKey && !event.altKey && key.toLowerCase() === 'c') runItemAction('copy-path');
  else if (!typeToRow(event, at)) return;
  event.preventDefault();
}

const typed = createTypeAhead();

/** Moves to the next row whose name starts with what was typed; false for a key that types nothing. */
function typeToRow(event, at) {
  if (!isTypedKey(event, typed.typing(event.timeStamp))) return false;
  const view = state.view;
  const list = listItems(view, state.lists.get(view));
  const text = typed.feed(event.key, event.timeStamp);
  const nameAt = view === 'types' ? (i) => typeLabel(list[i].ext).replace(/^\./, '') : (i) => list[i].name;
  const found = findTyped(text, list.length, at, nameAt);
  if (found >= 0) select(found);
  return true;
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
  store.setLastSearch(asked.args);
  fetchList('search');
}

function inTextField(target) {
  return target instanceof Element && Boolean(target.closest('input, select, textarea'));
}

function onDocumentKey(event) {
  if (event.defaultPrevented || !state.root || state.scanning || document.querySelector('dialog[open]') || !el.itemMenu.hidden) return;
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

function onTabKey(event, tabs) {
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
  const tabs = document.createElement('div');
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
  tabs.addEventListener('keydown', (event) => onTabKey(event, tabs));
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
    if (state.view !== 'tree' && idle()) focusView();
  });
  // Every change of the tree applied (a delete, a rename, a rescan, from any view) asks the
  // open list again; the others are asked when next shown. Never a query for nothing changed.
  let seen = state.treeChanges;
  store.subscribe(() => {
    if (state.treeChanges === seen) return;
    seen = state.treeChanges;
    queueMicrotask(refreshList);
  });
}
