// The page: one state object, a renderer that rebuilds whole views from it, and the handlers that
// turn clicks, keys and native events into command calls.
import './style.css';
import * as api from './api.js';
import {
  escapeHtml,
  formatBytes,
  formatCount,
  formatDate,
  percentOf,
  usedPercent,
  driveName,
  visibleRows,
  rowIndex,
  placeMenu,
} from './view.js';

const { BUSY, CANCELLED, NO_RECYCLE_BIN, STALE, errorText } = api;

/** Lifetime of a notice, in milliseconds. */
const TOAST_MS = 6000;

/** Rows moved by PageUp and PageDown. */
const PAGE_STEP = 15;

const NO_BIN_NOTE =
  'This drive has no Recycle Bin, so the item can only be deleted permanently. This cannot be undone.';

function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`#${id} missing from index`);
  return element;
}

// Looked up once, so that a broken document fails at load rather than on first use.
const el = {
  main: byId('main'),
  scanForm: byId('scan-form'),
  driveSelect: byId('drive-select'),
  pathInput: byId('path-input'),
  scanBtn: byId('scan-btn'),
  homeBtn: byId('home-btn'),
  revealBtn: byId('reveal-btn'),
  rescanBtn: byId('rescan-btn'),
  deleteBtn: byId('delete-btn'),
  menuToggle: byId('menu-toggle'),
  status: byId('status'),
  about: byId('about'),
  toasts: byId('toasts'),
  confirmDialog: byId('confirm-dialog'),
  renameDialog: byId('rename-dialog'),
  renameForm: byId('rename-form'),
  renameInput: byId('rename-input'),
  renameError: byId('rename-error'),
  itemMenu: byId('item-menu'),
  renameCancel: byId('rename-cancel'),
};

const state = {
  drives: [],
  generation: undefined,
  root: undefined,
  pages: new Map(),
  expanded: new Set(),
  selected: undefined,
  scanning: false,
  scanPath: '',
  progress: undefined,
  working: false,
  rows: [],
};

/** One folder waiting to be scanned once neither a scan nor an action is running. */
let pendingPath;

// =============================================================================================
// Notices, toolbar, status

function toast(text, kind = 'ok') {
  const notice = document.createElement('div');
  notice.className = `toast toast-${kind}`;
  notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  notice.textContent = text;
  el.toasts.append(notice);
  setTimeout(() => notice.remove(), TOAST_MS);
}

function selectedNode() {
  if (state.selected === undefined) return undefined;
  const index = rowIndex(state.rows, state.selected);
  return index < 0 ? undefined : state.rows[index].node;
}

function isRoot(node) {
  return node.parentId === undefined || node.parentId === null;
}

function idle() {
  return !state.scanning && !state.working;
}

function updateToolbar() {
  const node = selectedNode();
  el.revealBtn.disabled = !node || !idle();
  el.rescanBtn.disabled = !node || !node.isDir || !idle();
  el.deleteBtn.disabled = !node || isRoot(node) || !idle();
  el.homeBtn.disabled = state.scanning;
  el.driveSelect.disabled = state.scanning;
  el.pathInput.disabled = state.scanning;
  el.scanBtn.textContent = state.scanning ? 'Stop' : 'Scan';
  el.scanBtn.classList.toggle('btn-stop', state.scanning);
}

function progressCounts(p) {
  return `${formatCount(p.files)} files · ${formatCount(p.dirs)} folders · ${formatBytes(p.bytes)}`;
}

function renderStatus() {
  let text;
  if (state.scanning) {
    text = state.progress ? `Scanning… ${progressCounts(state.progress)}` : 'Scanning…';
  } else if (state.root) {
    const r = state.root;
    text = `${r.name} — ${formatBytes(r.size)} in ${formatCount(r.files)} files and ${formatCount(r.dirs)} folders`;
  } else {
    text = `${state.drives.length} drives`;
  }
  el.status.textContent = text;
}

// =============================================================================================
// Views of the main area

function render() {
  renderStatus();
  if (state.scanning) renderProgress();
  else if (state.root) renderTree();
  else renderDrives();
  // Last: the toolbar reads the selected node from the rows that renderTree just rebuilt.
  updateToolbar();
}

function driveCard(drive) {
  const percent = usedPercent(drive);
  let space;
  if (percent === undefined) {
    space = '<span class="drive-space muted">No space information</span>';
  } else {
    space =
      `<div class="meter" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}" aria-label="Used space">` +
      `<div class="meter-fill${percent >= 90 ? ' full' : ''}" style="width:${percent}%"></div></div>` +
      `<span class="drive-space">${escapeHtml(`${formatBytes(drive.free)} free of ${formatBytes(drive.total)}`)}</span>`;
  }
  return (
    `<li><button type="button" class="drive-card" data-root="${escapeHtml(drive.root)}">` +
    `<span class="drive-name" title="${escapeHtml(driveName(drive))}">${escapeHtml(driveName(drive))}</span>${space}</button></li>`
  );
}

function renderDrives() {
  el.main.innerHTML =
    '<section class="drives">' +
    '<h2 class="section-title">Choose a drive to analyze</h2>' +
    `<ul class="drive-grid">${state.drives.map(driveCard).join('')}</ul>` +
    '<p class="hint">Or type any folder path above and press Scan.</p>' +
    '</section>';
}

function renderProgress() {
  const p = state.progress;
  const current = p && typeof p.current === 'string' ? p.current : '';
  el.main.innerHTML =
    '<section class="progress" aria-live="polite">' +
    '<div class="spinner" aria-hidden="true"></div>' +
    `<h2 class="progress-title">Scanning ${escapeHtml(state.scanPath)}</h2>` +
    `<p class="progress-counts">${escapeHtml(p ? progressCounts(p) : 'Starting…')}</p>` +
    `<p class="progress-current" title="${escapeHtml(current)}">${escapeHtml(current)}</p>` +
    '</section>';
}

function treeElement() {
  return el.main.querySelector('.tree');
}

function focusTree() {
  const tree = treeElement();
  if (tree) tree.focus({ preventScroll: true });
}

// =============================================================================================
// Size tree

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

function renderTree() {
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

function isRestoreScroll(event) {
  const restored = restoredScroll;
  if (!restored || event.target !== restored.body) return false;
  restoredScroll = null;
  return restored.body.scrollTop === restored.top && restored.body.scrollLeft === 0;
}

// A folder's first page, fetched once per tree state. Calls already under way are shared, and an
// answer that arrives after the tree was replaced (new scan, rescan, delete) is dropped, so a page
// of an older tree never lands among the new pages.
const pagesInFlight = new WeakMap(); // pages map -> Map(id -> promise)

async function loadChildren(id) {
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

async function toggleNode(id, open) {
  const opening = open === undefined ? !state.expanded.has(id) : Boolean(open);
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
async function reexpand(root) {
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

function selectRow(id) {
  state.selected = id;
  renderTree();
  updateToolbar();
  focusTree();
}

function moveSelection(target) {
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

// =============================================================================================
// Scan flow

async function runScan(path) {
  const trimmed = String(path ?? '').trim();
  if (trimmed === '' || state.scanning) return;
  state.scanning = true;
  state.scanPath = trimmed;
  state.progress = undefined;
  el.pathInput.value = trimmed;
  closeMenu(false);
  render();
  try {
    const result = await api.startScan(trimmed);
    state.generation = result.generation;
    state.root = result.root;
    state.pages = new Map();
    state.expanded = new Set([result.root.id]);
    state.selected = result.root.id;
    el.pathInput.value = result.root.name;
    // The progress view stays up until the first level is known.
    await loadChildren(result.root.id);
  } catch (error) {
    const text = errorText(error);
    if (text === CANCELLED) {
      if (pendingPath === undefined) toast('Scan stopped.');
    } else if (text === BUSY) {
      toast('Another scan or delete is still running.', 'error');
    } else {
      toast(text, 'error');
    }
  }
  state.scanning = false;
  render();
  focusTree();
  runPending();
}

function requestScan(path) {
  if (typeof path !== 'string') return;
  if (state.scanning || state.working) {
    pendingPath = path;
    if (state.scanning) api.cancelScan().catch(() => {});
    return;
  }
  runScan(path);
}

function runPending() {
  if (pendingPath === undefined || state.scanning || state.working) return;
  const path = pendingPath;
  pendingPath = undefined;
  runScan(path);
}

async function loadDrives() {
  try {
    const drives = await api.listDrives();
    state.drives = Array.isArray(drives) ? drives : [];
  } catch (error) {
    toast(errorText(error), 'error');
  }
  const options = [new Option('Drive…', '')];
  for (const drive of state.drives) options.push(new Option(driveName(drive), String(drive.root ?? '')));
  el.driveSelect.replaceChildren(...options);
  el.driveSelect.value = '';
  render();
}

// =============================================================================================
// Item actions

async function revealSelected() {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  try {
    await api.reveal(state.generation, node.id);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

async function propertiesSelected() {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  try {
    await api.properties(state.generation, node.id);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

async function rescanSelected() {
  const node = selectedNode();
  if (!node || !node.isDir || state.generation === undefined) return;
  const generation = state.generation;
  state.working = true;
  updateToolbar();
  el.status.textContent = `Rescanning ${node.name}…`;
  try {
    const root = await api.rescan(generation, node.id);
    // The "Drives" button may have dropped this tree meanwhile; then there is nothing to update.
    if (state.generation === generation && state.root) await reexpand(root);
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
  }
  state.working = false;
  render();
  focusTree();
  runPending();
}

function confirmDelete(node, permanent, note) {
  const dialog = el.confirmDialog;
  const title = byId('confirm-title');
  const text = byId('confirm-text');
  const noteLine = byId('confirm-note');
  const ok = byId('confirm-ok');
  const word = node.isDir ? 'folder' : 'file';
  title.textContent = permanent ? `Delete this ${word} permanently?` : `Move this ${word} to the Recycle Bin?`;
  text.innerHTML =
    `<strong>${escapeHtml(node.name)}</strong> — ${escapeHtml(formatBytes(node.size))}` +
    (node.isDir ? `, ${escapeHtml(formatCount(node.files))} files` : '');
  noteLine.textContent =
    note || (permanent ? 'This cannot be undone.' : 'You can restore it from the Recycle Bin.');
  ok.textContent = permanent ? 'Delete permanently' : 'Move to Recycle Bin';
  if (dialog.open) return Promise.resolve(false);
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    dialog.querySelector('button[value="cancel"]')?.focus();
  });
}

/** The first row below the deleted one that is not inside it: its next sibling or an uncle. */
function selectionAfterDelete(node) {
  const rows = state.rows;
  const index = rowIndex(rows, node.id);
  if (index >= 0) {
    const depth = rows[index].depth;
    for (let i = index + 1; i < rows.length; i += 1) {
      if (rows[i].kind === 'node' && rows[i].depth <= depth) return rows[i].node.id;
    }
  }
  return node.parentId;
}

async function deleteSelected(permanent, note = '') {
  const node = selectedNode();
  if (!node || isRoot(node) || state.generation === undefined || state.working || state.scanning) return;
  const confirmed = await confirmDelete(node, permanent, note);
  if (!confirmed) {
    focusTree();
    return;
  }
  const generation = state.generation;
  state.working = true;
  updateToolbar();
  el.status.textContent = `Deleting ${node.name}…`;
  let noRecycleBin = false;
  try {
    const result = await api.deleteNode(generation, node.id, permanent);
    if (result.deleted) {
      const next = selectionAfterDelete(node);
      toast(
        `${node.name} ${permanent ? 'deleted' : 'moved to the Recycle Bin'} — ${formatBytes(node.size)} freed.`,
      );
      state.selected = next;
    } else {
      toast(`${node.name} was not deleted.`, 'error');
    }
    if (result.root && state.generation === generation && state.root) await reexpand(result.root);
  } catch (error) {
    const text = errorText(error);
    if (text === NO_RECYCLE_BIN) noRecycleBin = true;
    else if (text === STALE) toast('This item no longer exists. Rescan the folder.', 'error');
    else toast(text, 'error');
  }
  state.working = false;
  render();
  focusTree();
  if (noRecycleBin) await deleteSelected(true, NO_BIN_NOTE);
  runPending();
}

async function clipboardSelected(cut) {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  if (cut && isRoot(node)) return;
  try {
    await api.clipboard(state.generation, node.id, cut);
    toast(cut ? `${node.name} cut — paste it in Explorer to move it, then Rescan here.` : `${node.name} copied — paste it in Explorer.`);
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
  }
}

function openRename() {
  const node = selectedNode();
  if (!node || isRoot(node) || state.generation === undefined || state.working || state.scanning) return;
  if (el.renameDialog.open) return;
  const name = String(node.name);
  el.renameInput.value = name;
  el.renameError.textContent = '';
  el.renameDialog.showModal();
  el.renameInput.focus();
  const dot = name.lastIndexOf('.');
  if (!node.isDir && dot > 0) el.renameInput.setSelectionRange(0, dot);
  else el.renameInput.select();
}

async function submitRename() {
  if (state.working) return;
  const node = selectedNode();
  const text = el.renameInput.value;
  if (!node || state.generation === undefined) {
    el.renameDialog.close();
    return;
  }
  if (text === node.name) {
    el.renameDialog.close();
    return;
  }
  const generation = state.generation;
  state.working = true;
  try {
    await api.rename(generation, node.id, text);
    el.renameDialog.close();
    if (!isRoot(node) && state.generation === generation) {
      state.pages.delete(node.parentId);
      await loadChildren(node.parentId);
    }
    toast(`Renamed to ${text}.`);
  } catch (error) {
    const message = errorText(error);
    el.renameError.textContent =
      message === STALE ? 'This item no longer exists.' : message === BUSY ? 'Quendrile is busy, try again.' : message;
    el.renameInput.focus();
  }
  state.working = false;
  if (!el.renameDialog.open) {
    render();
    focusTree();
    runPending();
  }
}

// =============================================================================================
// Item menu

function menuButtons() {
  return [...el.itemMenu.querySelectorAll('button[role="menuitem"]')];
}

function enabledMenuButtons() {
  return menuButtons().filter((button) => !button.disabled);
}

function openMenu(x, y) {
  const node = selectedNode();
  if (!node) return;
  const free = idle();
  const notRoot = !isRoot(node);
  const enabled = {
    reveal: true,
    rescan: Boolean(node.isDir) && free,
    cut: notRoot && free,
    copy: true,
    rename: notRoot && free,
    delete: notRoot && free,
    'delete-permanent': notRoot && free,
    properties: true,
  };
  for (const button of menuButtons()) {
    const on = Boolean(enabled[button.dataset.action]);
    button.disabled = !on;
    button.setAttribute('aria-disabled', String(!on));
  }
  const menu = el.itemMenu;
  menu.hidden = false;
  menu.style.left = '0px';
  menu.style.top = '0px';
  const box = menu.getBoundingClientRect();
  const place = placeMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  enabledMenuButtons()[0]?.focus();
}

function openMenuAtSelection() {
  if (state.selected === undefined) return;
  const row = document.getElementById(`row-${state.selected}`);
  if (!row) return;
  const box = row.getBoundingClientRect();
  openMenu(box.left + 40, box.bottom);
}

function closeMenu(focusBack) {
  if (el.itemMenu.hidden) return;
  el.itemMenu.hidden = true;
  if (focusBack) focusTree();
}

function runMenuAction(action) {
  switch (action) {
    case 'reveal':
      return revealSelected();
    case 'rescan':
      return rescanSelected();
    case 'cut':
      return clipboardSelected(true);
    case 'copy':
      return clipboardSelected(false);
    case 'rename':
      return openRename();
    case 'delete':
      return deleteSelected(false);
    case 'delete-permanent':
      return deleteSelected(true);
    case 'properties':
      return propertiesSelected();
    default:
      return undefined;
  }
}

function focusMenuEntry(pick) {
  const entries = enabledMenuButtons();
  if (entries.length === 0) return;
  const at = entries.indexOf(document.activeElement);
  entries[pick(at, entries.length)].focus();
}

el.itemMenu.addEventListener('mousedown', (event) => {
  // Keep the focus on the entry; a press on a disabled entry or the margin does nothing.
  event.preventDefault();
});

el.itemMenu.addEventListener('click', (event) => {
  const button = event.target.closest('button[role="menuitem"]');
  if (!button || button.disabled) return;
  closeMenu(true);
  runMenuAction(button.dataset.action);
});

el.itemMenu.addEventListener('keydown', (event) => {
  switch (event.key) {
    case 'ArrowDown':
      focusMenuEntry((at, n) => (at + 1) % n);
      break;
    case 'ArrowUp':
      focusMenuEntry((at, n) => (at <= 0 ? n - 1 : at - 1));
      break;
    case 'Home':
      focusMenuEntry(() => 0);
      break;
    case 'End':
      focusMenuEntry((at, n) => n - 1);
      break;
    case 'Escape':
    case 'Tab':
      closeMenu(true);
      break;
    default:
      return;
  }
  event.preventDefault();
  event.stopPropagation();
});

document.addEventListener(
  'pointerdown',
  (event) => {
    if (!el.itemMenu.hidden && !el.itemMenu.contains(event.target)) closeMenu(false);
  },
  true,
);
window.addEventListener('blur', () => closeMenu(false));
window.addEventListener('resize', () => closeMenu(false));
el.main.addEventListener(
  'scroll',
  (event) => {
    if (!isRestoreScroll(event)) closeMenu(false);
  },
  true,
);

// =============================================================================================
// Explorer-menu toggle

function showMenuStatus(status) {
  const toggle = el.menuToggle;
  toggle.checked = status === 'enabled';
  toggle.indeterminate = status === 'stale';
  if (status === 'stale') toggle.title = 'The entry points to another Quendrile copy — click to repair';
  else toggle.removeAttribute('title');
}

async function refreshMenuStatus() {
  try {
    showMenuStatus(await api.contextMenuStatus());
  } catch (error) {
    el.menuToggle.disabled = true;
    toast(errorText(error), 'error');
  }
}

el.menuToggle.addEventListener('change', async () => {
  const toggle = el.menuToggle;
  const wanted = toggle.checked;
  toggle.disabled = true;
  try {
    showMenuStatus(await api.setContextMenu(wanted));
    toast(
      wanted
        ? '“Analyze with Quendrile” added to the Explorer context menu.'
        : 'Explorer context menu entry removed.',
    );
  } catch (error) {
    toast(errorText(error), 'error');
    await refreshMenuStatus();
  }
  toggle.disabled = false;
});

// =============================================================================================
// Handlers

el.scanForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (state.scanning) {
    api.cancelScan().catch(() => {});
    return;
  }
  runScan(el.pathInput.value);
});

el.driveSelect.addEventListener('change', () => {
  const value = el.driveSelect.value;
  if (value !== '') runScan(value);
});

el.homeBtn.addEventListener('click', () => {
  state.root = undefined;
  state.generation = undefined;
  state.selected = undefined;
  state.rows = [];
  el.driveSelect.value = '';
  loadDrives();
});

el.revealBtn.addEventListener('click', () => revealSelected());
el.rescanBtn.addEventListener('click', () => rescanSelected());
el.deleteBtn.addEventListener('click', (event) => deleteSelected(event.shiftKey));

el.renameForm.addEventListener('submit', (event) => {
  event.preventDefault();
  submitRename();
});
el.renameCancel.addEventListener('click', () => el.renameDialog.close());
el.renameDialog.addEventListener('close', () => {
  if (!state.working) focusTree();
});

function rowOf(target) {
  const row = target instanceof Element ? target.closest('.row[data-id]') : null;
  return row && el.main.contains(row) ? row : null;
}

el.main.addEventListener('click', (event) => {
  const card = event.target instanceof Element ? event.target.closest('.drive-card') : null;
  if (card) {
    runScan(card.dataset.root);
    return;
  }
  const row = rowOf(event.target);
  if (!row) return;
  const id = Number(row.dataset.id);
  if (event.target.closest('[data-toggle]')) {
    state.selected = id;
    toggleNode(id);
    return;
  }
  selectRow(id);
  // A double-click is recognised by the click count rather than by a dblclick event: the first
  // click rebuilt the tree, and engines do not fire dblclick across two different elements.
  if (event.detail === 2) openOrRevealSelected();
});

function openOrRevealSelected() {
  const node = selectedNode();
  if (!node) return;
  if (node.isDir && node.hasChildren) toggleNode(node.id);
  else revealSelected();
}

document.addEventListener('contextmenu', (event) => {
  const row = rowOf(event.target);
  if (row) {
    event.preventDefault();
    selectRow(Number(row.dataset.id));
    openMenu(event.clientX, event.clientY);
    return;
  }
  // The web view's own menu stays only where it is useful: in the text and check boxes.
  if (event.target instanceof Element && event.target.closest('input')) return;
  event.preventDefault();
});

function onTreeKey(event) {
  const key = event.key;
  const node = selectedNode();
  const current = rowIndex(state.rows, state.selected);
  const onlyCtrl = event.ctrlKey && !event.altKey && !event.shiftKey;
  if (onlyCtrl && key.toLowerCase() === 'c') {
    clipboardSelected(false);
  } else if (onlyCtrl && key.toLowerCase() === 'x') {
    clipboardSelected(true);
  } else if (event.altKey && key === 'Enter') {
    propertiesSelected();
  } else if (key === 'ContextMenu' || (event.shiftKey && key === 'F10')) {
    openMenuAtSelection();
  } else if (key === 'ArrowDown') {
    moveSelection(current + 1);
  } else if (key === 'ArrowUp') {
    moveSelection(current - 1);
  } else if (key === 'Home') {
    moveSelection(0);
  } else if (key === 'End') {
    moveSelection(state.rows.length - 1);
  } else if (key === 'PageDown') {
    moveSelection(current + PAGE_STEP);
  } else if (key === 'PageUp') {
    moveSelection(current - PAGE_STEP);
  } else if (key === 'ArrowRight') {
    if (node && state.expanded.has(node.id)) moveSelection(current + 1);
    else if (node && node.isDir && node.hasChildren) toggleNode(node.id, true);
  } else if (key === 'ArrowLeft') {
    if (node && state.expanded.has(node.id)) toggleNode(node.id, false);
    else if (node && !isRoot(node)) moveSelection(rowIndex(state.rows, node.parentId));
  } else if (key === 'Enter') {
    revealSelected();
  } else if (key === 'Delete') {
    deleteSelected(event.shiftKey);
  } else if (key === 'F5') {
    rescanSelected();
  } else if (key === 'F2') {
    openRename();
  } else {
    return;
  }
  event.preventDefault();
}

el.main.addEventListener('keydown', (event) => {
  const tree = treeElement();
  if (!state.root || !tree || event.target !== tree || document.activeElement !== tree) return;
  onTreeKey(event);
});

// The tree's header does not scroll vertically but must follow the body sideways.
el.main.addEventListener(
  'scroll',
  (event) => {
    if (!(event.target instanceof Element) || !event.target.classList.contains('tree-body')) return;
    const head = el.main.querySelector('.tree-head-wrap');
    if (head) head.scrollLeft = event.target.scrollLeft;
  },
  true,
);

// =============================================================================================
// Start-up

function onProgress(payload) {
  state.progress = payload;
  if (state.scanning) {
    renderProgress();
    renderStatus();
  }
}

async function boot() {
  try {
    const info = await api.appInfo();
    el.about.textContent = `${info.name} v${info.version} · ${info.copyright}`;
    document.title = `${info.name} ${info.version}`;
  } catch (error) {
    toast(errorText(error), 'error');
  }
  await api.onProgress(onProgress).catch(() => {});
  await api.onOpenPath(requestScan).catch(() => {});
  await Promise.all([loadDrives(), refreshMenuStatus()]);
  let target;
  try {
    target = await api.takeLaunchTarget();
  } catch {
    target = undefined;
  }
  if (typeof target === 'string' && target !== '') await runScan(target);
}

boot();
