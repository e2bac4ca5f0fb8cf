// Compare mode: the scan on screen set against a saved scan of the same folder. The tree gets a
// Change column (signed, coloured: grown warm, shrunk cool), items new since then are marked,
// items gone since then are listed as rows of their own that no action applies to, each folder
// can be ordered by how much its items changed, and the treemap is coloured by growth with its
// legend. Item actions keep working on the live side: only what is shown beside it changes.
//
// The native side holds the saved scan and answers per folder (compare_folder) and per map
// (compare_map); this module asks for each folder as its page arrives and again after every
// change of the live tree.
import * as api from './api.js';
import { el } from './dom.js';
import {
  changeCell,
  dateText,
  formatChange,
  goneCell,
  GROWTH_COLORS,
  growthGroups,
  growthLegendHtml,
  orderByChange,
} from './compare_changes.js';
import { escapeHtml } from './format.js';
import { toast } from './notices.js';
import { setRowExtras } from './rows.js';
import * as store from './store.js';
import { state, subscribe } from './store.js';
import { setChangeColumn } from './tree_view.js';
import { repaintTreemap, setMapColoring, shownModel } from './treemap.js';

const { STALE, SUPERSEDED, errorText } = api;

// ---- compare mode ------------------------------------------------------------------------------

const cmp = {
  active: false,
  generation: undefined,
  rootId: undefined,
  label: '',
  scannedAt: undefined,
  rootChange: undefined,
  byId: new Map(), // live id -> { sizeDelta, allocatedDelta, filesDelta, state }
  gone: new Map(), // folder id -> gone items
  asked: new Set(), // folders asked for (or answered) since the last change of the tree
  treeChanges: 0,
  sort: false,
  version: 0,
  map: { model: undefined, group: undefined, request: 0 },
};

let bar;

export { dateText };

export function comparing() {
  return cmp.active;
}

function bump() {
  cmp.version += 1;
  store.rowsChanged();
}

async function askFolder(id) {
  const generation = cmp.generation;
  cmp.asked.add(id);
  let answer;
  try {
    answer = await api.compareFolder(generation, id);
  } catch (error) {
    const text = errorText(error);
    if (cmp.active && text !== STALE && text !== SUPERSEDED) toast(text, 'error');
    return;
  }
  if (!cmp.active || cmp.generation !== generation) return;
  const page = state.pages.get(id);
  for (const item of page?.items ?? []) cmp.byId.delete(item.id);
  cmp.byId.set(id, answer);
  for (const item of answer.items ?? []) cmp.byId.set(item.id, item);
  cmp.gone.set(id, Array.isArray(answer.gone) ? answer.gone : []);
  bump();
}

async function askMap(model) {
  if (!model || model.n === 0) return;
  const request = ++cmp.map.request;
  cmp.map = { model, group: new Uint8Array(model.n), request };
  let answer;
  try {
    answer = await api.compareMap(cmp.generation, Array.from(model.ids));
  } catch (error) {
    if (cmp.active) toast(errorText(error), 'error');
    return;
  }
  if (!cmp.active || cmp.map.request !== request) return;
  cmp.map.group = growthGroups(answer.state ?? [], answer.sizeDelta ?? []);
  repaintTreemap();
}

/** Asks for every folder shown that has not been compared since the tree last changed. */
function follow() {
  if (!cmp.active) return;
  if (state.generation !== cmp.generation || !state.root) {
    // Another tree came (a scan, a saved scan opened): there is nothing to compare any more.
    queueMicrotask(endCompare);
    return;
  }
  if (state.treeChanges !== cmp.treeChanges) {
    // A delete, a rename or a rescan changed the live side: every folder is asked again.
    cmp.treeChanges = state.treeChanges;
    cmp.asked.clear();
    askMap(shownModel());
  }
  if (!cmp.asked.has(state.root.id)) askFolder(state.root.id);
  for (const id of state.pages.keys()) if (!cmp.asked.has(id)) askFolder(id);
}

function drawBar() {
  if (!bar) return;
  bar.hidden = !cmp.active;
  if (!cmp.active) return;
  const c = cmp.rootChange;
  const cell = changeCell(c);
  bar.querySelector('.compare-text').innerHTML =
    `Comparing with the scan of <b>${escapeHtml(dateText(cmp.scannedAt))}</b>${cmp.label ? ` (${escapeHtml(cmp.label)})` : ''}: ` +
    `<span class="compare-total ${cell.cls}">${escapeHtml(formatChange(c?.sizeDelta ?? 0))}</span>`;
  const sort = bar.querySelector('.compare-sort');
  sort.setAttribute('aria-pressed', String(cmp.sort));
  sort.textContent = cmp.sort ? 'Sorted by change' : 'Sort by change';
}

function installHooks() {
  setRowExtras({
    order: (folderId, items) => (cmp.sort ? orderByChange(items, (id) => cmp.byId.get(id)) : undefined),
    gone: (folderId) => cmp.gone.get(folderId),
  });
  setChangeColumn({
    version: () => cmp.version,
    cell: (row) => {
      if (row.kind === 'gone') return goneCell(row.gone);
      if (row.kind !== 'node') return undefined;
      const parent = row.node.parentId;
      const known = parent === undefined || parent === null ? cmp.byId.has(row.node.id) : cmp.gone.has(parent);
      return changeCell(cmp.byId.get(row.node.id), known);
    },
  });
  setMapColoring({
    changed: (model) => askMap(model),
    colors: (model, dark) => {
      if (cmp.map.model !== model) return undefined;
      return { group: cmp.map.group, colors: dark ? GROWTH_COLORS.dark : GROWTH_COLORS.light, legend: growthLegendHtml(dark) };
    },
  });
}

function removeHooks() {
  setRowExtras(undefined);
  setChangeColumn(undefined);
  setMapColoring(undefined);
}

/**
 * Starts compare mode with what start_compare (or an upload with compareWith) answered, for
 * the tree of `generation`. `label` names the saved scan (its file).
 */
export function showCompare(answer, generation, label) {
  cmp.active = true;
  cmp.generation = generation;
  cmp.rootId = state.root?.id;
  cmp.label = label;
  cmp.scannedAt = answer.scannedAt ?? undefined;
  cmp.rootChange = { sizeDelta: answer.sizeDelta, allocatedDelta: answer.allocatedDelta, filesDelta: answer.filesDelta, state: answer.state };
  cmp.byId = new Map();
  cmp.gone = new Map();
  cmp.asked = new Set();
  cmp.treeChanges = state.treeChanges;
  cmp.map = { model: undefined, group: undefined, request: cmp.map.request + 1 };
  installHooks();
  drawBar();
  askMap(shownModel());
  follow();
  bump();
}

/** Leaves compare mode (the button, a new scan, or a saved scan opened). */
export function endCompare() {
  if (!cmp.active) return;
  cmp.active = false;
  cmp.sort = false;
  cmp.byId = new Map();
  cmp.gone = new Map();
  removeHooks();
  drawBar();
  api.endCompare().catch(() => {});
  bump();
}

/** Compares the tree on screen with the saved scan at `path`. */
export async function compareWithPath(path, label = path) {
  if (!state.root || state.generation === undefined) return;
  const generation = state.generation;
  try {
    const answer = await api.startCompare(generation, path);
    if (state.generation !== generation) return;
    showCompare(answer, generation, label);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

function toggleSort() {
  if (!cmp.active) return;
  cmp.sort = !cmp.sort;
  drawBar();
  bump();
}

/** The bar above the tree while comparing, and the Change header's click. */
export function installCompare() {
  bar = document.createElement('div');
  bar.id = 'compare-bar';
  bar.className = 'compare-bar';
  bar.setAttribute('role', 'status');
  bar.hidden = true;
  bar.innerHTML =
    '<span class="compare-text"></span>' +
    '<button type="button" class="btn btn-ghost compare-sort" aria-pressed="false">Sort by change</button>' +
    '<button type="button" class="btn btn-ghost compare-end">End compare</button>';
  el.main.before(bar);
  bar.querySelector('.compare-sort').addEventListener('click', toggleSort);
  bar.querySelector('.compare-end').addEventListener('click', endCompare);
  el.main.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('.change-sort')) toggleSort();
  });
  subscribe(() => follow());
}
