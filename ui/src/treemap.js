// The treemap pane below the tree: the folder shown in the map laid out by the native side,
// painted as shaded cushions coloured by file type, and linked both ways with the tree. A click
// or the arrow keys select an item in the tree (opening the folders above it); the selection of
// the tree or of a list is outlined in the map, which keeps showing what it showed: zooming is
// the user's own act (a double-click or Enter zooms into a folder, Backspace or the breadcrumb
// backs out). The areas follow the measure the tree is sorted by. The map follows every change
// of the tree: a new scan, a rescan, a delete, a rename, the measure, and a resize of the window
// or of the divider.
//
// Three stacked canvases: the painted map (redrawn only with a new layout or palette), the
// marks of a file type picked in File types, and the pointer layer (hover and selection
// outlines), so that hovering redraws two outlines and nothing else.
import * as api from './api.js';
import { el } from './dom.js';
import { openMenu } from './item_menu.js';
import { pickedType, runItemAction } from './lists.js';
import { escapeHtml, formatBytes, percentOf } from './format.js';
import { rowIndex } from './rows.js';
import * as store from './store.js';
import { recordOf, state } from './store.js';
import { layoutSpaceStrip } from './space_rows.js';
import { Expand, loadChildren, loadMore, moveSelection, toggleNode } from './tree.js';
import { focusTree } from './tree_view.js';
import { groupColors, isDark, legendHtml } from './treemap_colors.js';
import {
  ancestorsOf,
  buildModel,
  FOLDER_GROUP,
  hitTest,
  indexOfId,
  measuredOf,
  measuredTotal,
  neighbourOf,
  paintCushions,
  pathOf,
} from './treemap_paint.js';

const { STALE, SUPERSEDED, errorText } = api;

/** Items under this many device pixels of area stay in their folder's cushion. */
const MIN_AREA = 1;
/**
 * The pane's height bounds in CSS pixels. The tree keeps its header and eight rows (tree.js
 * ROW_HEIGHT each) below the bars above it; where the window cannot hold both, the pane keeps
 * its least height below the tree and the page scrolls down to it.
 */
const MIN_HEIGHT = 120;
const TREE_ROOM = 32 + 8 * 28 + 2;
/** Labels need this much room (CSS pixels). */
const LABEL_MIN_W = 44;
const LABEL_MIN_H = 16;
/** A folder's name chip is drawn on folders at most this deep and this big. */
const CHIP_DEPTH = 2;
const CHIP_MIN_W = 90;
const CHIP_MIN_H = 44;
/** Quiet time before a resize asks for a new layout. */
const RESIZE_WAIT_MS = 120;

const view = {
  shown: true,
  height: undefined, // CSS pixels, chosen once the window is known; kept for the session
  zoomId: undefined, // the folder shown; the scanned one at first
  model: undefined,
  cushionMs: 0, // the last painting of the cushions alone, for the timings
  paintParts: undefined, // the parts of the last painting, for the timings
  paths: new Map(), // full paths of items asked for by the tooltip, by id, for the shown model
  selectedAt: { id: undefined, model: undefined, index: -1 }, // the selection (or its folder) in the model
  dark: undefined,
  hover: -1,
  request: 0, // the newest layout asked for; older answers are dropped
  treeVersion: undefined, // the version of the tree held that the model was asked for
  generation: undefined,
  measure: undefined, // the measure the newest layout was asked in
  matchExt: undefined, // the extension whose files are marked; undefined for none
  matches: undefined, // rectangle indexes of the marked files in `model`
  sizeKey: '',
  resizeTimer: undefined,
};

let dom;

// ---- layout requests -------------------------------------------------------------------------

function deviceSize() {
  const ratio = window.devicePixelRatio || 1;
  const box = dom.box;
  // A drive root's free and unknown space take a strip beside the items.
  const shown = layoutSpaceStrip(box, Boolean(state.root) && (view.zoomId ?? state.root.id) === state.root.id);
  return {
    width: Math.max(1, Math.min(16384, Math.round(shown * ratio))),
    height: Math.max(1, Math.min(16384, Math.round(box.clientHeight * ratio))),
    ratio,
  };
}

function shouldShow() {
  return view.shown && Boolean(state.root) && !state.scanning;
}

function setNote(text) {
  dom.note.textContent = text;
  dom.note.hidden = text === '';
}

/** Asks for the layout of the zoomed folder at the box's size, and paints it when it comes. */
async function fetchLayout() {
  if (!shouldShow() || state.generation === undefined) return;
  const size = deviceSize();
  if (dom.box.clientWidth === 0 || dom.box.clientHeight === 0) return;
  const generation = state.generation;
  const zoomId = view.zoomId ?? state.root.id;
  const request = ++view.request;
  const measure = state.measure;
  view.measure = measure;
  const started = performance.now();
  dom.pane.dataset.state = 'loading';
  let answer;
  try {
    answer = await api.treemap(generation, zoomId, { width: size.width, height: size.height, minArea: MIN_AREA, by: measure });
  } catch (error) {
    if (request !== view.request) return;
    const text = errorText(error);
    // Overtaken by a newer layout or a change of the tree, whose own layout follows.
    if (text === SUPERSEDED) return;
    if (text === STALE && state.generation === generation && state.root && zoomId !== state.root.id) {
      // The zoomed folder went (deleted, or rebuilt by a rescan): show the whole scan instead.
      view.zoomId = state.root.id;
      fetchLayout();
      return;
    }
    if (text !== STALE) setNote(text);
    dom.pane.dataset.state = 'error';
    return;
  }
  if (request !== view.request || state.generation !== generation) return;
  const answered = performance.now();
  const model = buildModel(answer);
  const built = performance.now();
  view.model = model;
  view.paths = new Map();
  view.zoomId = model.rootId;
  view.hover = -1;
  view.matches = undefined;
  mapColoring?.changed(model);
  paint();
  drawCrumbs();
  drawPointer();
  refreshMatches();
  const painted = performance.now();
  performance.measure('treemap', { start: started, end: painted, detail: { answerMs: answered - started, paintMs: painted - answered, modelMs: built - answered, ...view.paintParts, cushionMs: view.cushionMs, rects: model.n } });
  dom.pane.dataset.state = model.n === 0 ? 'empty' : 'ready';
  dom.pane.dataset.rootId = String(model.rootId);
  dom.pane.dataset.rects = String(model.n);
  dom.pane.dataset.measure = model.measure;
  setNote(model.n === 0 ? 'Nothing to show: this folder holds no bytes.' : '');
  // The box changed size while the layout was on its way.
  const now = deviceSize();
  view.sizeKey = `${now.width}x${now.height}`;
  if (now.width !== model.width || now.height !== model.height) scheduleFetch(RESIZE_WAIT_MS);
}

function scheduleFetch(wait = 0) {
  clearTimeout(view.resizeTimer);
  if (wait === 0) fetchLayout();
  else view.resizeTimer = setTimeout(fetchLayout, wait);
}

// ---- painting --------------------------------------------------------------------------------

function sizeCanvas(canvas, m) {
  if (canvas.width !== m.width) canvas.width = m.width;
  if (canvas.height !== m.height) canvas.height = m.height;
}

// Compare mode's colours: `colors(model, dark)` gives { group (a colour index per rectangle),
// colors ([r, g, b] per index), legend (HTML) } or undefined for the type colours; `changed()`
// is called with each new model so it can ask for what it needs.
let mapColoring;
export function setMapColoring(coloring) {
  mapColoring = coloring;
  if (!dom) return;
  if (!coloring) showLegend(undefined);
  repaintTreemap();
}

/** Paints the map held again (compare mode's colours came or went). */
export function repaintTreemap() {
  if (!view.model || !dom) return;
  paint();
  drawPointer();
}

/** The model on screen, for what colours it. */
export function shownModel() {
  return view.model;
}

function showLegend(html) {
  if (!dom) return;
  const wanted = html ?? legendHtml();
  if (dom.legend.dataset.kind !== (html ? 'change' : 'type') || dom.legend.innerHTML !== wanted) {
    dom.legend.innerHTML = wanted;
    dom.legend.dataset.kind = html ? 'change' : 'type';
    dom.legend.setAttribute('aria-label', html ? 'Colours by change since the compared scan' : 'Colours by file type');
  }
}

function paint() {
  if (!dom) return;
  const m = view.model;
  if (!m) return;
  for (const canvas of [dom.base, dom.marks, dom.pointer]) sizeCanvas(canvas, m);
  const ctx = dom.base.getContext('2d');
  view.dark = isDark();
  if (m.n === 0 || m.width === 0 || m.height === 0) {
    ctx.clearRect(0, 0, m.width, m.height);
    return;
  }
  const started = performance.now();
  const image = ctx.createImageData(m.width, m.height);
  // Compare mode colours the items by their change instead of their type.
  const coloring = mapColoring?.colors(m, view.dark);
  if (coloring) paintCushions({ ...m, group: coloring.group }, image.data, m.width, m.height, coloring.colors);
  else paintCushions(m, image.data, m.width, m.height, groupColors(view.dark));
  showLegend(coloring?.legend);
  ctx.putImageData(image, 0, 0);
  const cushioned = performance.now();
  view.cushionMs = cushioned - started;
  drawBorders(ctx, m);
  const bordered = performance.now();
  drawLabels(ctx, m);
  view.paintParts = { bordersMs: bordered - cushioned, labelsMs: performance.now() - bordered };
}

// Folders get a thin edge so nesting reads where the shading alone is too soft.
function drawBorders(ctx, m) {
  const ratio = window.devicePixelRatio || 1;
  const min = 6 * ratio;
  ctx.save();
  ctx.lineWidth = 1;
  ctx.strokeStyle = view.dark ? 'rgba(0,0,0,0.55)' : 'rgba(20,26,33,0.38)';
  ctx.beginPath();
  for (let i = 1; i < m.n; i += 1) {
    if (m.group[i] !== FOLDER_GROUP || m.w[i] < min || m.h[i] < min) continue;
    ctx.rect(m.x[i] + 0.5, m.y[i] + 0.5, m.w[i] - 1, m.h[i] - 1);
  }
  ctx.stroke();
  ctx.restore();
}

function fitText(ctx, text, room) {
  const full = ctx.measureText(text).width;
  if (full <= room) return text;
  // Cut where the average character says, then step by one: a measurement or two rather than
  // a search of several, with thousands of labels on a big map.
  let keep = Math.min(text.length - 1, Math.floor((text.length * room) / full));
  const fits = (k) => ctx.measureText(`${text.slice(0, k)}…`).width <= room;
  if (keep > 0 && fits(keep)) {
    while (keep + 1 < text.length && fits(keep + 1)) keep += 1;
  } else {
    while (keep > 0 && !fits(keep)) keep -= 1;
  }
  return keep <= 0 ? '' : `${text.slice(0, keep)}…`;
}

function drawLabels(ctx, m) {
  const ratio = window.devicePixelRatio || 1;
  const font = Math.round(11.5 * ratio);
  ctx.save();
  // Folder names on chips at their top left corner, placed first: a file's name that would run
  // under a chip is left out rather than half covered.
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.font = `600 ${font}px system-ui, sans-serif`;
  const pad = 4 * ratio;
  const chipH = font + 2 * pad;
  // A folder's chip goes to its top left corner, or just below the chips already there (a
  // parent's shares the corner with its first child's); where that leaves it no room, none.
  const chips = [];
  const hit = (x, y, w, h) => chips.find((c) => x < c.x + c.w && c.x < x + w && y < c.y + chipH && c.y < y + h);
  for (let i = 1; i < m.n; i += 1) {
    if (m.group[i] !== FOLDER_GROUP || m.depth[i] > CHIP_DEPTH || m.firstChild[i] < 0) continue;
    if (m.w[i] < CHIP_MIN_W * ratio || m.h[i] < CHIP_MIN_H * ratio || m.names[i] === undefined) continue;
    const text = fitText(ctx, m.names[i], m.w[i] - 4 * pad);
    if (!text) continue;
    const width = ctx.measureText(text).width + 2 * pad;
    const x = m.x[i] + 2;
    let y = m.y[i] + 2;
    for (let over = hit(x, y, width, chipH); over; over = hit(x, y, width, chipH)) y = over.y + chipH + 2;
    if (y + chipH > m.y[i] + m.h[i] - 2) continue;
    chips.push({ x, y, w: width, text });
  }
  ctx.font = `500 ${font}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.shadowColor = 'rgba(0,0,0,0.75)';
  ctx.shadowBlur = 2 * ratio;
  ctx.fillStyle = '#ffffff';
  const lineH = font + 2 * ratio;
  for (let i = 1; i < m.n; i += 1) {
    if (m.firstChild[i] >= 0 || m.w[i] < LABEL_MIN_W * ratio || m.h[i] < LABEL_MIN_H * ratio || m.names[i] === undefined) continue;
    const text = fitText(ctx, m.names[i], m.w[i] - 8 * ratio);
    if (!text) continue;
    const cx = m.x[i] + m.w[i] / 2;
    const cy = m.y[i] + m.h[i] / 2;
    const w = ctx.measureText(text).width;
    if (hit(cx - w / 2, cy - lineH / 2, w, lineH)) continue;
    ctx.fillText(text, cx, cy);
  }
  ctx.shadowBlur = 0;
  ctx.textAlign = 'left';
  ctx.font = `600 ${font}px system-ui, sans-serif`;
  for (const c of chips) {
    ctx.fillStyle = view.dark ? 'rgba(14,17,21,0.82)' : 'rgba(255,255,255,0.86)';
    ctx.fillRect(c.x, c.y, c.w, chipH);
    ctx.fillStyle = view.dark ? '#e8ebf0' : '#151a21';
    ctx.fillText(c.text, c.x + pad, c.y + chipH / 2);
  }
  ctx.restore();
}

function outline(ctx, m, i, color, width) {
  if (i < 0 || i >= m.n) return;
  const half = width / 2;
  ctx.lineWidth = width;
  ctx.strokeStyle = color;
  ctx.strokeRect(m.x[i] + half, m.y[i] + half, Math.max(0, m.w[i] - width), Math.max(0, m.h[i] - width));
}

/** The item selected in the view shown: the tree's row, or the list's item. */
function selectedId() {
  if (state.view === 'tree') return typeof state.selected === 'number' ? state.selected : undefined;
  return state.listNode?.id;
}

/**
 * The index of the selected item in the map; for an item too small to be drawn, of the nearest
 * folder above it that is (known by the records of the tree held); -1 when neither is shown.
 */
function selectedRect() {
  const m = view.model;
  const id = selectedId();
  const at = view.selectedAt;
  if (at.model === m && at.id === id) return at.index;
  let index = indexOfId(m, id);
  // A list's item is a record of its own (its folder may not be loaded in the tree).
  let n = index < 0 && id !== undefined ? (recordOf(id) ?? (state.view === 'tree' ? undefined : state.listNode)) : undefined;
  for (let guard = 0; index < 0 && n && guard < 100000; guard += 1) {
    if (n.parentId === undefined || n.parentId === null) break;
    index = indexOfId(m, n.parentId);
    n = recordOf(n.parentId);
  }
  // A small item straight in the shown folder: the whole map would say nothing.
  if (index === 0 && id !== m?.rootId) index = -1;
  view.selectedAt = { id, model: m, index };
  return index;
}

function drawPointer() {
  const m = view.model;
  if (!m) return;
  const ctx = dom.pointer.getContext('2d');
  ctx.clearRect(0, 0, dom.pointer.width, dom.pointer.height);
  const ratio = window.devicePixelRatio || 1;
  const selected = selectedRect();
  if (selected > 0) {
    outline(ctx, m, selected, 'rgba(0,0,0,0.85)', 4 * ratio);
    outline(ctx, m, selected, '#ffffff', 2 * ratio);
  }
  if (view.hover > 0 && view.hover !== selected) outline(ctx, m, view.hover, 'rgba(255,255,255,0.9)', 1.5 * ratio);
}

function drawMarks() {
  const m = view.model;
  const ctx = dom.marks.getContext('2d');
  ctx.clearRect(0, 0, dom.marks.width, dom.marks.height);
  if (!m || !view.matches) return;
  // Everything else dimmed; the picked type's files at full strength with an edge.
  ctx.fillStyle = view.dark ? 'rgba(0,0,0,0.62)' : 'rgba(255,255,255,0.66)';
  ctx.fillRect(0, 0, m.width, m.height);
  for (const i of view.matches) ctx.clearRect(m.x[i], m.y[i], m.w[i], m.h[i]);
  ctx.strokeStyle = view.dark ? '#ffffff' : '#151a21';
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (const i of view.matches) if (m.w[i] > 3 && m.h[i] > 3) ctx.rect(m.x[i] + 0.5, m.y[i] + 0.5, m.w[i] - 1, m.h[i] - 1);
  ctx.stroke();
}

/** Marks the files of the type picked in File types (or none when that list is not shown). */
async function refreshMatches() {
  const type = state.view === 'types' ? pickedType() : undefined;
  const ext = type ? type.ext : undefined;
  const m = view.model;
  if (ext === undefined || !m) {
    view.matchExt = undefined;
    view.matches = undefined;
    drawMarks();
    return;
  }
  if (ext === view.matchExt && view.matches) return;
  view.matchExt = ext;
  try {
    const answer = await api.treemapMatches(m.generation, m.rootId, { width: m.width, height: m.height, minArea: MIN_AREA, by: m.measure }, ext);
    if (view.model !== m || view.matchExt !== ext) return;
    view.matches = Uint32Array.from(answer.match ?? []);
  } catch (error) {
    if (view.model !== m || view.matchExt !== ext) return;
    view.matches = undefined;
    if (errorText(error) === SUPERSEDED) {
      // A change of the tree (a live update, say) overtook the question; it is asked again on
      // the tree as it is now, unless a new layout has come meanwhile and asks for itself.
      view.matchExt = undefined;
      setTimeout(() => {
        if (view.model === m && view.matchExt === undefined) refreshMatches();
      }, 0);
      return;
    }
  }
  drawMarks();
  dom.pane.dataset.marked = view.matches ? String(view.matches.length) : '';
}

// ---- breadcrumb, tooltip ---------------------------------------------------------------------

function drawCrumbs() {
  const m = view.model;
  const crumbs = m ? m.crumbs : [];
  dom.crumbs.innerHTML = crumbs
    .map((c, i) => {
      const last = i === crumbs.length - 1;
      // Isolated, so that the right-to-left box only moves the ellipsis: a long path keeps its end.
      const name = `<bdi>${escapeHtml(String(c.name))}</bdi>`;
      return last
        ? `<span class="crumb current" aria-current="location">${name}</span>`
        : `<button type="button" class="crumb" data-crumb="${Number(c.id)}">${name}</button><span class="crumb-sep" aria-hidden="true">›</span>`;
    })
    .join('');
  dom.back.disabled = crumbs.length < 2;
}

function showTip(i, clientX, clientY) {
  const m = view.model;
  if (!m || i < 0) {
    dom.tip.hidden = true;
    return;
  }
  const isFolder = m.group[i] === FOLDER_GROUP;
  const share = percentOf(measuredOf(m, i), measuredTotal(m));
  const onDisk = m.measure === 'allocated' ? ' on disk' : '';
  const small = isFolder && m.firstChild[i] >= 0 ? '<div class="tip-note">Includes items too small to draw</div>' : '';
  const id = m.ids[i];
  const path = view.paths.get(id) ?? pathOf(m, i);
  if (path === undefined) fetchPath(m, i);
  dom.tip.dataset.index = String(i);
  dom.tip.innerHTML =
    `<div class="tip-path"><bdi>${escapeHtml(path ?? m.names[i] ?? '…')}</bdi></div>` +
    `<div class="tip-size">${escapeHtml(formatBytes(measuredOf(m, i)))}${onDisk} · ${share.toFixed(1)} % of ${escapeHtml(String(m.names[0] ?? ''))}</div>` +
    small;
  dom.tip.hidden = false;
  placeTip(clientX, clientY);
}

/** Asks for the path of an item whose name the map's answer left out, then shows it in the tip. */
async function fetchPath(m, i) {
  const id = m.ids[i];
  if (view.paths.has(id)) return;
  view.paths.set(id, undefined);
  let path;
  try {
    path = String((await api.treemapItem(m.generation, id)).path);
  } catch {
    if (view.model === m) view.paths.delete(id);
    return;
  }
  if (view.model !== m) return;
  view.paths.set(id, path);
  if (!dom.tip.hidden && view.hover === i && dom.tip.dataset.index === String(i)) {
    const shown = dom.tip.querySelector('.tip-path bdi');
    if (shown) shown.textContent = path;
  }
}

function placeTip(clientX, clientY) {
  const box = dom.box.getBoundingClientRect();
  const tip = dom.tip.getBoundingClientRect();
  let left = clientX - box.left + 14;
  let top = clientY - box.top + 16;
  if (left + tip.width > box.width) left = Math.max(0, clientX - box.left - tip.width - 10);
  if (top + tip.height > box.height) top = Math.max(0, clientY - box.top - tip.height - 10);
  dom.tip.style.transform = `translate(${Math.round(left)}px, ${Math.round(top)}px)`;
}

function indexAt(event) {
  const m = view.model;
  if (!m) return -1;
  const box = dom.pointer.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return -1;
  const px = ((event.clientX - box.left) * m.width) / box.width;
  const py = ((event.clientY - box.top) * m.height) / box.height;
  return hitTest(m, px, py);
}

// ---- linking with the tree -------------------------------------------------------------------

// Selections from the map run one after the other (the second click of a double-click waits for
// the first), each naming its item by id: the map may be laid out anew meanwhile.
let selecting = Promise.resolve(true);

/** Opens the folders down to the item in the tree, loads its folder's pages, and selects it. */
function selectInTree(i) {
  const m = view.model;
  if (!m || i < 0 || state.generation !== m.generation) return Promise.resolve(false);
  const id = m.ids[i];
  const chain = m.crumbs.map((c) => Number(c.id)).concat(Array.from(ancestorsOf(m, i).slice(1), (p) => m.ids[p]));
  // The folders above it; for the shown folder itself, those above that.
  const above = i > 0 ? chain : chain.slice(0, -1);
  const run = selecting.then(() => revealInTree(m.generation, id, above));
  selecting = run.catch(() => false);
  return run;
}

async function revealInTree(generation, id, above) {
  if (state.generation !== generation) return false;
  if (state.view !== 'tree') store.setView('tree');
  for (const folder of above) {
    if (state.generation !== generation) return false;
    if (!state.expanded.has(folder)) await toggleNode(folder, Expand.Open);
    else await loadChildren(folder);
  }
  let index = rowIndex(state.rows, id);
  const folder = above[above.length - 1];
  // Past its folder's first page: the pages up to it are loaded.
  while (index < 0 && folder !== undefined && state.pages.get(folder)?.moreCount > 0 && state.generation === generation) {
    const before = state.pages.get(folder);
    await loadMore(folder);
    if (state.pages.get(folder) === before) break;
    index = rowIndex(state.rows, id);
  }
  if (index < 0 || state.generation !== generation) return false;
  moveSelection(index);
  drawPointer();
  return true;
}

function zoomTo(id) {
  if (id === undefined || !state.root) return;
  if (view.model && id === view.model.rootId && view.zoomId === id) return;
  view.zoomId = id;
  performance.mark('treemap-zoom');
  fetchLayout();
}

/** The folder a double-click or Enter on rectangle `i` zooms into, or undefined. */
function zoomTarget(i) {
  const m = view.model;
  if (!m || i <= 0) return undefined;
  if (m.group[i] === FOLDER_GROUP) return i;
  const p = m.parent[i];
  return p > 0 ? p : undefined;
}

async function zoomInto(i) {
  const target = zoomTarget(i);
  if (target === undefined) return;
  const m = view.model;
  zoomTo(m.ids[target]);
  await selectInTree(target);
  dom.pointer.focus({ preventScroll: true });
}

/** One level out, or to the breadcrumb's folder; the folder is selected in the tree. */
async function backOut(toId, { focusMap = true } = {}) {
  const m = view.model;
  if (!m || m.crumbs.length < 2) return;
  const id = toId ?? Number(m.crumbs[m.crumbs.length - 2].id);
  if (!m.crumbs.some((c) => Number(c.id) === id)) return;
  zoomTo(id);
  // Selected in the tree: the folders above it are open already (the map was shown inside it).
  const index = rowIndex(state.rows, id);
  if (index >= 0 && state.view === 'tree') moveSelection(index);
  if (focusMap) dom.pointer.focus({ preventScroll: true });
}

// ---- input -----------------------------------------------------------------------------------

function onPointerMove(event) {
  const i = indexAt(event);
  if (i !== view.hover) {
    view.hover = i;
    drawPointer();
    showTip(i, event.clientX, event.clientY);
  } else if (i >= 0) {
    placeTip(event.clientX, event.clientY);
  } else {
    dom.tip.hidden = true;
  }
}

function onPointerLeave() {
  view.hover = -1;
  dom.tip.hidden = true;
  drawPointer();
}

async function onClick(event) {
  const i = indexAt(event);
  if (i < 0) return;
  if (event.detail === 2) {
    await zoomInto(i);
    return;
  }
  if (event.detail > 2) return;
  await selectInTree(i);
  dom.pointer.focus({ preventScroll: true });
}

async function onContextMenu(event) {
  event.preventDefault();
  event.stopPropagation();
  const i = indexAt(event);
  if (i < 0) return;
  if (!(await selectInTree(i))) return;
  // After the frame that delivers the tree's scroll to the item: a scroll closes the menu.
  await new Promise((resolve) => requestAnimationFrame(resolve));
  openMenu(event.clientX, event.clientY);
}

function openMenuAtRect() {
  const m = view.model;
  const i = selectedRect();
  if (!m || i < 0) return;
  const box = dom.pointer.getBoundingClientRect();
  const scale = box.width / m.width;
  openMenu(box.left + (m.x[i] + Math.min(m.w[i], 40)) * scale, box.top + (m.y[i] + Math.min(m.h[i], 20)) * scale);
}

const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

/** Selects the item next to the selected one in the direction of an arrow key. */
async function stepTo(dx, dy) {
  const m = view.model;
  if (!m) return;
  const next = neighbourOf(m, selectedRect(), dx, dy);
  if (next < 0) return;
  await selectInTree(next);
  dom.pointer.focus({ preventScroll: true });
}

function onMapKey(event) {
  const key = event.key;
  const onlyCtrl = event.ctrlKey && !event.altKey && !event.shiftKey;
  const selected = selectedRect();
  const arrow = ARROWS[key];
  if (arrow && !event.altKey && !event.ctrlKey && !event.metaKey) stepTo(arrow[0], arrow[1]);
  else if (event.ctrlKey && event.shiftKey && !event.altKey && key.toLowerCase() === 'c') runItemAction('copy-path');
  else if (key === 'Enter' && !event.altKey) zoomInto(selected >= 0 ? selected : view.hover);
  else if (key === 'Backspace') backOut();
  else if (key === 'ContextMenu' || (event.shiftKey && key === 'F10')) openMenuAtRect();
  else if (event.altKey && key === 'Enter') runItemAction('properties');
  else if (onlyCtrl && key.toLowerCase() === 'c') runItemAction('copy');
  else if (onlyCtrl && key.toLowerCase() === 'x') runItemAction('cut');
  else if (key === 'Delete') runItemAction(event.shiftKey ? 'delete-permanent' : 'delete');
  else if (key === 'F5') runItemAction('rescan');
  else if (key === 'F2') runItemAction('rename');
  else return;
  event.preventDefault();
  event.stopPropagation();
}

function inTextField(target) {
  return target instanceof Element && Boolean(target.closest('input, select, textarea'));
}

function onDocumentKey(event) {
  if (event.defaultPrevented || !state.root || state.scanning || document.querySelector('dialog[open]') || !el.itemMenu.hidden) return;
  if (inTextField(event.target) || event.ctrlKey || event.altKey || event.metaKey) return;
  if (event.key === 't' || event.key === 'T') {
    event.preventDefault();
    setShown(!view.shown);
    return;
  }
  // Backing out also works from the tree, whose keys leave Backspace free.
  if (event.key === 'Backspace' && event.target instanceof Element && event.target.classList.contains('tree') && view.shown) {
    event.preventDefault();
    backOut(undefined, { focusMap: false });
  }
}

function setShown(shown) {
  view.shown = shown;
  renderTreemap();
  if (shown) scheduleFetch();
  else if (document.activeElement === dom.pointer) focusTree();
}

/** Sets the pane's height, and says it on the divider for assistive technology (its value). */
function setPaneHeight(height) {
  dom.pane.style.height = `${height}px`;
  dom.divider.setAttribute('aria-valuenow', String(Math.round((height / Math.max(1, window.innerHeight)) * 100)));
  dom.divider.setAttribute('aria-valuetext', `${Math.round(height)} px`);
}

/** What of the window the bars, the toolbar and the status line take: all but the tree and the pane. */
function chromeHeight() {
  const app = document.getElementById('app');
  const divider = dom.divider.hidden ? 0 : dom.divider.offsetHeight;
  const pane = dom.pane.hidden ? 0 : dom.pane.offsetHeight;
  return Math.max(0, app.offsetHeight - el.main.offsetHeight - pane - divider) + divider;
}

/** The least height of the view beside the pane: the tree's eight rows, or what its style asks. */
function viewRoom() {
  const basis = Number.parseFloat(getComputedStyle(el.main).flexBasis);
  return Number.isFinite(basis) && basis > TREE_ROOM ? basis : TREE_ROOM;
}

function clampHeight(height) {
  return Math.max(MIN_HEIGHT, Math.min(height, window.innerHeight - chromeHeight() - viewRoom()));
}

/** The height the pane is drawn at: the user's choice, as far as the window leaves room for it. */
function fitPane() {
  setPaneHeight(clampHeight(view.height));
}

function installDivider() {
  let drag;
  dom.divider.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    dom.divider.setPointerCapture(event.pointerId);
    drag = { y: event.clientY, height: dom.pane.getBoundingClientRect().height };
    dom.divider.classList.add('dragging');
  });
  dom.divider.addEventListener('pointermove', (event) => {
    if (!drag) return;
    view.height = clampHeight(drag.height - (event.clientY - drag.y));
    setPaneHeight(view.height);
  });
  const end = () => {
    drag = undefined;
    dom.divider.classList.remove('dragging');
  };
  dom.divider.addEventListener('pointerup', end);
  dom.divider.addEventListener('pointercancel', end);
  dom.divider.addEventListener('keydown', (event) => {
    const step = event.key === 'ArrowUp' ? 24 : event.key === 'ArrowDown' ? -24 : 0;
    if (step === 0) return;
    event.preventDefault();
    view.height = clampHeight(dom.pane.getBoundingClientRect().height + step);
    setPaneHeight(view.height);
  });
}

// ---- the pane in the page ---------------------------------------------------------------------

/** Brings the pane in line with the state: shown or not, and a new layout when the tree changed. */
export function renderTreemap() {
  if (!dom) return;
  const show = shouldShow();
  dom.pane.hidden = !show;
  dom.divider.hidden = !show;
  dom.toggle.disabled = !state.root || state.scanning;
  dom.toggle.setAttribute('aria-pressed', String(view.shown));
  if (!show) {
    dom.tip.hidden = true;
    return;
  }
  if (view.height === undefined) view.height = Math.max(MIN_HEIGHT, Math.round(window.innerHeight * 0.4));
  fitPane();
  if (state.generation !== view.generation) {
    // Another scan: the map starts again from its scanned folder.
    view.generation = state.generation;
    view.zoomId = state.root.id;
    view.model = undefined;
    view.treeVersion = state.treeVersion;
    scheduleFetch();
  } else if (state.treeVersion !== view.treeVersion || !view.model || state.measure !== view.measure) {
    // A rescan, delete or rename changed the tree, or the tree follows another measure: the
    // same folder laid out anew.
    view.treeVersion = state.treeVersion;
    scheduleFetch();
  } else {
    refreshMatches();
  }
  drawPointer();
}

export function installTreemap() {
  const toggle = document.createElement('button');
  toggle.id = 'treemap-btn';
  toggle.type = 'button';
  toggle.className = 'btn btn-ghost';
  toggle.title = 'Show or hide the treemap (T)';
  toggle.textContent = 'Treemap';
  toggle.setAttribute('aria-pressed', 'true');
  toggle.setAttribute('aria-controls', 'treemap-pane');
  document.querySelector('.toolbar .toolbar-spacer')?.before(toggle);

  const divider = document.createElement('div');
  divider.className = 'treemap-divider';
  divider.setAttribute('role', 'separator');
  divider.setAttribute('aria-orientation', 'horizontal');
  divider.setAttribute('aria-label', 'Treemap height');
  divider.setAttribute('aria-valuemin', '0');
  divider.setAttribute('aria-valuemax', '100');
  divider.tabIndex = 0;
  divider.hidden = true;

  const pane = document.createElement('section');
  pane.id = 'treemap-pane';
  pane.className = 'treemap-pane';
  pane.setAttribute('aria-label', 'Treemap');
  pane.hidden = true;
  pane.innerHTML =
    '<div class="treemap-bar">' +
    '<button type="button" class="btn btn-ghost treemap-back" title="Back out one folder (Backspace)" aria-label="Back out one folder">‹</button>' +
    '<nav class="treemap-crumbs" aria-label="Treemap folder"></nav>' +
    `<div class="treemap-legend" role="group" tabindex="0" aria-label="Colours by file type">${legendHtml()}</div>` +
    '</div>' +
    '<div class="treemap-box">' +
    '<canvas class="treemap-base" aria-hidden="true"></canvas>' +
    '<canvas class="treemap-marks" aria-hidden="true"></canvas>' +
    '<canvas class="treemap-pointer" tabindex="0" role="img" aria-label="Treemap of the shown folder: click or arrow keys select, Enter zooms in, Backspace backs out"></canvas>' +
    '<div class="treemap-tip" role="tooltip" hidden></div>' +
    '<div class="treemap-note" hidden></div>' +
    '</div>';
  el.main.after(divider, pane);
  // The end-to-end tests read the drawn rectangles (and the timings the model) through the pane.
  pane.qdRects = treemapRects;
  pane.qdModel = () => view.model;

  dom = {
    toggle,
    divider,
    pane,
    box: pane.querySelector('.treemap-box'),
    base: pane.querySelector('.treemap-base'),
    marks: pane.querySelector('.treemap-marks'),
    pointer: pane.querySelector('.treemap-pointer'),
    tip: pane.querySelector('.treemap-tip'),
    note: pane.querySelector('.treemap-note'),
    crumbs: pane.querySelector('.treemap-crumbs'),
    back: pane.querySelector('.treemap-back'),
    legend: pane.querySelector('.treemap-legend'),
  };

  toggle.addEventListener('click', () => setShown(!view.shown));
  dom.back.addEventListener('click', () => backOut());
  dom.crumbs.addEventListener('click', (event) => {
    const crumb = event.target instanceof Element ? event.target.closest('[data-crumb]') : null;
    if (crumb) backOut(Number(crumb.dataset.crumb));
  });
  dom.pointer.addEventListener('pointermove', onPointerMove);
  dom.pointer.addEventListener('pointerleave', onPointerLeave);
  dom.pointer.addEventListener('click', onClick);
  dom.pointer.addEventListener('contextmenu', onContextMenu);
  dom.pointer.addEventListener('keydown', onMapKey);
  document.addEventListener('keydown', onDocumentKey);
  installDivider();
  // A window made smaller, or bars that wrap into more rows, take the room from the pane first.
  window.addEventListener('resize', () => {
    if (shouldShow()) fitPane();
  });

  new ResizeObserver(() => {
    if (!shouldShow() || !view.model) return;
    const size = deviceSize();
    const key = `${size.width}x${size.height}`;
    if (key === view.sizeKey) return;
    view.sizeKey = key;
    if (view.model.width !== size.width || view.model.height !== size.height) scheduleFetch(RESIZE_WAIT_MS);
  }).observe(dom.box);

  // The tree's selection and the picked file type, both seen through their active descendant.
  new MutationObserver((records) => {
    let tree = false;
    let types = false;
    for (const record of records) {
      const target = record.target;
      if (!(target instanceof Element)) continue;
      if (target.classList.contains('tree')) tree = true;
      else if (target.classList.contains('list-types')) types = true;
    }
    if (tree) drawPointer();
    if (types) refreshMatches();
  }).observe(el.main, { subtree: true, attributes: true, attributeFilter: ['aria-activedescendant'] });

  globalThis.matchMedia?.('(prefers-color-scheme: dark)').addEventListener('change', () => {
    dom.legend.dataset.kind = '';
    paint();
    drawMarks();
    drawPointer();
  });
}

/**
 * For the end-to-end tests: the drawn rectangles in CSS pixels of the window. Names the answer
 * left out are asked for one by one on a small map; a big one leaves them empty.
 */
export async function treemapRects() {
  const m = view.model;
  if (!m || !dom) return [];
  const box = dom.pointer.getBoundingClientRect();
  const scale = box.width / m.width;
  const out = [];
  for (let i = 0; i < m.n; i += 1) {
    let name = m.names[i];
    if (name === undefined && m.n <= 2000) {
      try {
        name = String((await api.treemapItem(m.generation, m.ids[i])).name);
      } catch {
        name = undefined;
      }
    }
    out.push({
      id: m.ids[i],
      name: name ?? '',
      depth: m.depth[i],
      group: m.group[i],
      x: box.left + m.x[i] * scale,
      y: box.top + m.y[i] * scale,
      w: m.w[i] * scale,
      h: m.h[i] * scale,
    });
  }
  return out;
}
