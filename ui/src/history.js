// Scan history in the page: "Save scan…" and "Open scan…" (the window's own file dialogs; in a
// browser its download and file picker, the bytes going through commands in parts), every
// finished scan kept in its folder's history (the last ten, unless turned off), the "History"
// list of the folder on screen with its scans to open or compare with, "Compare with…", and
// the note that the tree on screen is a saved scan, whose items no action reaches.
import * as api from './api.js';
import { compareWithPath, comparing, dateText, endCompare, showCompare } from './compare.js';
import { byId, el } from './dom.js';
import { formatBytes, formatCount } from './format.js';
import { applyMeasureToTree } from './measure.js';
import { toast } from './notices.js';
import * as store from './store.js';
import { state, subscribe } from './store.js';
import { loadChildren } from './tree.js';
import { focusTree } from './tree_view.js';

const { errorText } = api;

/** Bytes a part of an opened file carries to the native side (before base64). */
export const UPLOAD_PART = 3 * 512 * 1024;

// ---- base64 of file parts ----------------------------------------------------------------------

/** Base64 of bytes (a Uint8Array), in pieces so that no argument list grows too long. */
export function toBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function fromBase64(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

/** The name a saved scan of the folder offers: its last name and the scan's day. */
export function suggestedName(root, ext = '.qscan') {
  const path = String(root?.name ?? '');
  const parts = path.split(/[\\/]/).filter((p) => p !== '' && !p.endsWith(':'));
  const base = (parts[parts.length - 1] ?? 'scan').replace(/[\\/:*?"<>|]/g, '_') || 'scan';
  const when = typeof root?.savedAt === 'number' ? new Date(root.savedAt) : new Date();
  const day = `${when.getFullYear()}-${String(when.getMonth() + 1).padStart(2, '0')}-${String(when.getDate()).padStart(2, '0')}`;
  return `${base}-${day}${ext}`;
}

/** "12 Dec 2026, 10:04 · 1,204 items · 84 KB" for a kept scan of the History list. */
export function historyLabel(entry) {
  return `${dateText(entry.scannedAt)} · ${formatCount(entry.items)} items · ${formatBytes(entry.bytes)}`;
}

// ---- files -------------------------------------------------------------------------------------

/** The tree on screen as a download (browser mode). */
async function download(generation) {
  const parts = [];
  let offset = 0;
  let name = 'scan.qscan';
  for (;;) {
    const part = await api.scanFilePart(generation, 'qscan', offset);
    name = part.name ?? name;
    const bytes = fromBase64(part.data ?? '');
    parts.push(bytes);
    offset += bytes.length;
    if (bytes.length === 0 || offset >= part.total) break;
  }
  const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return name;
}

/** A file picked in the browser, sent in parts; the last part's answer. */
async function upload(file, compareWith) {
  let offset = 0;
  for (;;) {
    const end = Math.min(file.size, offset + UPLOAD_PART);
    const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
    const last = end >= file.size;
    const answer = await api.openScanPart(offset, toBase64(bytes), last, compareWith);
    offset = end;
    if (last) return answer;
  }
}

let picker;

/** The browser's file picker; the file, or undefined when none was picked. */
function pickFile() {
  return new Promise((resolve) => {
    picker.value = '';
    const done = () => {
      picker.removeEventListener('change', done);
      resolve(picker.files?.[0]);
    };
    picker.addEventListener('change', done);
    picker.click();
  });
}

/** Shows a scan the native side now holds (an opened one), as a scan is shown. */
async function showOpened(result) {
  if (comparing()) endCompare();
  store.applyScan(result);
  el.pathInput.value = String(result.root.name);
  if (state.measure !== 'size') await applyMeasureToTree();
  await loadChildren(result.root.id);
  focusTree();
}

async function saveScan() {
  if (!state.root || state.generation === undefined) return;
  const generation = state.generation;
  try {
    const chosen = await api.chooseScanFile('save', suggestedName(state.root));
    if (chosen.dialog) {
      if (!chosen.path) return;
      const saved = await api.saveScan(generation, chosen.path);
      toast(`Saved ${saved.path}.`);
    } else {
      toast(`Saved ${await download(generation)}.`);
    }
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

/** The picked file's path (the window) or its bytes' answer (a browser); undefined: none. */
async function openPicked(compareWith) {
  const chosen = await api.chooseScanFile('open');
  if (chosen.dialog) {
    if (!chosen.path) return undefined;
    return { path: chosen.path };
  }
  const file = await pickFile();
  if (!file) return undefined;
  return { answer: await upload(file, compareWith), name: file.name };
}

async function openScan() {
  if (state.scanning) return;
  try {
    const picked = await openPicked(undefined);
    if (!picked) return;
    await showOpened(picked.path ? await api.openScan(picked.path) : picked.answer);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

async function compareWithFile() {
  if (!state.root || state.generation === undefined) return;
  const generation = state.generation;
  try {
    const picked = await openPicked(generation);
    if (!picked) return;
    if (picked.path) await compareWithPath(picked.path);
    else if (state.generation === generation) showCompare(picked.answer, generation, picked.name);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

// ---- the History list ----------------------------------------------------------------------------

let panel;
let keepBox;

async function fillHistory() {
  const list = panel.querySelector('.history-list');
  list.textContent = 'Reading…';
  const root = state.root;
  let entries = [];
  try {
    entries = root ? await api.listHistory(String(root.name)) : [];
  } catch (error) {
    list.textContent = errorText(error);
    return;
  }
  list.textContent = '';
  if (entries.length === 0) {
    list.textContent = root ? 'No scans of this folder are kept yet.' : 'Scan a folder to see its history.';
    return;
  }
  for (const entry of entries) {
    const item = document.createElement('li');
    item.className = 'history-item';
    const label = document.createElement('span');
    label.className = 'history-label';
    label.textContent = historyLabel(entry);
    label.title = entry.path;
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'btn btn-ghost history-open';
    open.textContent = 'Open';
    open.addEventListener('click', async () => {
      closeHistory();
      try {
        await showOpened(await api.openScan(entry.path));
      } catch (error) {
        toast(errorText(error), 'error');
      }
    });
    const compare = document.createElement('button');
    compare.type = 'button';
    compare.className = 'btn btn-ghost history-compare';
    compare.textContent = 'Compare';
    compare.disabled = !state.root || typeof state.root.savedAt === 'number';
    compare.addEventListener('click', () => {
      closeHistory();
      compareWithPath(entry.path, 'kept in the History');
    });
    item.append(label, compare, open);
    list.append(item);
  }
}

function closeHistory() {
  panel.hidden = true;
  panel.previousElementSibling?.setAttribute('aria-expanded', 'false');
}

async function loadKeepSetting() {
  try {
    const options = await api.historyOptions();
    keepBox.checked = Boolean(options.keep);
  } catch {
    // The switch shows the default.
  }
}

function button(id, text, title) {
  const b = document.createElement('button');
  b.id = id;
  b.type = 'button';
  b.className = 'btn btn-ghost';
  b.textContent = text;
  b.title = title;
  return b;
}

/** After each finished scan: kept in the folder's history unless that is turned off. */
export function keepFinishedScan(result) {
  if (!result || typeof result.generation !== 'number') return;
  api.keepScan(result.generation).catch((error) => toast(`The scan could not be kept: ${errorText(error)}`, 'error'));
}

let savedNote;

export function installHistory() {
  // One button at the end of the views' row (the toolbar has no room left on a window of the
  // default size), there also without a tree, to open a saved scan. The commands are the first
  // things in its panel, the folder's kept scans below them.
  const save = button('save-scan-btn', 'Save scan…', 'Save the scan on screen as a file to open or compare with later');
  const open = button('open-scan-btn', 'Open scan…', 'Open a saved scan (.qscan) or a disk usage export (.json)');
  const compare = button('compare-btn', 'Compare with…', 'Show what changed since a saved scan of this folder');
  const history = button('history-btn', 'History', 'Save, open and compare scans; the kept scans of the folder on screen');
  history.setAttribute('aria-haspopup', 'true');
  history.setAttribute('aria-expanded', 'false');
  history.setAttribute('aria-controls', 'history-panel');
  const wrap = document.createElement('span');
  wrap.className = 'history-wrap';
  panel = document.createElement('div');
  panel.id = 'history-panel';
  panel.className = 'history-panel';
  panel.hidden = true;
  panel.innerHTML =
    '<div class="history-actions"></div>' +
    '<h2 class="history-title">Kept scans of this folder</h2><ul class="history-list"></ul>' +
    '<label class="history-keep"><input id="keep-history" type="checkbox" /> Keep every finished scan (the last 10 of each folder)</label>';
  panel.querySelector('.history-actions').append(save, open, compare);
  wrap.append(history, panel);
  const tabs = byId('view-tabs');
  const row = document.createElement('div');
  row.className = 'view-bar';
  tabs.before(row);
  row.append(tabs, wrap);
  keepBox = panel.querySelector('#keep-history');

  picker = document.createElement('input');
  picker.type = 'file';
  picker.accept = '.qscan,.json';
  picker.hidden = true;
  document.body.append(picker);

  save.addEventListener('click', () => {
    closeHistory();
    saveScan();
  });
  open.addEventListener('click', () => {
    closeHistory();
    openScan();
  });
  compare.addEventListener('click', () => {
    closeHistory();
    compareWithFile();
  });
  history.addEventListener('click', () => {
    const show = panel.hidden;
    panel.hidden = !show;
    history.setAttribute('aria-expanded', String(show));
    if (show) {
      fillHistory();
      loadKeepSetting();
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !panel.hidden) closeHistory();
  });
  keepBox.addEventListener('change', async () => {
    try {
      const options = await api.setHistoryOptions(keepBox.checked);
      keepBox.checked = Boolean(options.keep);
    } catch (error) {
      keepBox.checked = !keepBox.checked;
      toast(errorText(error), 'error');
    }
  });

  savedNote = document.createElement('p');
  savedNote.id = 'saved-scan-note';
  savedNote.className = 'saved-scan-note';
  savedNote.hidden = true;
  el.main.before(savedNote);

  subscribe(() => {
    const tree = Boolean(state.root) && !state.scanning;
    const busy = state.scanning || state.working;
    save.disabled = !tree || busy;
    open.disabled = busy;
    // A saved scan on screen is compared from the live folder, not from the past.
    const saved = tree && typeof state.root.savedAt === 'number';
    compare.disabled = !tree || busy || saved;
    history.disabled = busy;
    row.hidden = state.scanning;
    const note = saved ? `This is a saved scan from ${dateText(state.root.savedAt)}; rescan the folder to act on it.` : '';
    if (savedNote.textContent !== note) savedNote.textContent = note;
    savedNote.hidden = note === '';
  });
}
