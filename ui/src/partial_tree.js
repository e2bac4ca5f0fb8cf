// The scan view: while a scan runs, the progress section (heading, counts, the folder being
// read, and a bar in percent when the scan covers a whole drive whose used space is known), and
// below it the scanned folder's children as far as the walk has come, asked for every progress
// interval: folders still being walked are marked and their totals grow. A simple map of those
// children is drawn from them at a lower rate. Rows can be browsed and selected; the item
// actions wait until the scan ends, and their buttons say so.
import * as api from './api.js';
import { el } from './dom.js';
import { escapeHtml, formatBytes, formatCount, percentOf } from './format.js';
import { progressPercent, squarify } from './partial_layout.js';
import { progressCounts } from './progress.js';
import { state } from './store.js';
import { GROUPS } from './treemap_colors.js';

/** How often the children are asked for (the native side reports progress as often). */
const POLL_MS = 200;
/** How often the map is drawn again from the children held. */
const MAP_MS = 1000;
/** The text on the item actions while a scan runs. */
export const WAIT_REASON = 'Available when the scan ends';

const view = {
  timer: undefined,
  asking: false,
  snapshot: undefined, // the last scan_partial answer
  selected: undefined, // the selected child's name
  mapAt: 0,
  mapKey: '',
  dom: undefined,
  scanPath: undefined,
  schemeWatched: false,
};

function measured(item) {
  return state.measure === 'allocated' ? item.allocated : item.size;
}

// ---- the view --------------------------------------------------------------------------------

function build() {
  el.main.innerHTML =
    '<section class="scan-view">' +
    '<section class="progress progress-compact" aria-live="polite">' +
    '<div class="progress-head"><div class="spinner" aria-hidden="true"></div><h2 class="progress-title"></h2></div>' +
    '<p class="progress-counts"></p>' +
    '<div class="progress-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" hidden><i></i><span></span></div>' +
    '<p class="progress-current"></p>' +
    '</section>' +
    '<p class="partial-note" hidden>The item actions are available when the scan ends.</p>' +
    '<div class="partial-tree" role="listbox" tabindex="0" aria-label="The scanned folder so far"></div>' +
    '<div class="partial-map" aria-hidden="true"><canvas></canvas></div>' +
    '</section>';
  const root = el.main.firstElementChild;
  view.dom = {
    root,
    title: root.querySelector('.progress-title'),
    counts: root.querySelector('.progress-counts'),
    bar: root.querySelector('.progress-bar'),
    barFill: root.querySelector('.progress-bar i'),
    barText: root.querySelector('.progress-bar span'),
    current: root.querySelector('.progress-current'),
    list: root.querySelector('.partial-tree'),
    note: root.querySelector('.partial-note'),
    map: root.querySelector('.partial-map'),
    canvas: root.querySelector('.partial-map canvas'),
  };
  view.dom.list.addEventListener('click', (event) => {
    const rowEl = event.target instanceof Element ? event.target.closest('[data-name]') : null;
    if (!rowEl) return;
    view.selected = rowEl.dataset.name;
    drawRows();
    view.dom.list.focus();
  });
  view.dom.list.addEventListener('keydown', onKey);
  if (!view.schemeWatched) {
    // The palette follows the system's setting at once, not with the next drawing.
    view.schemeWatched = true;
    globalThis.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
      if (view.dom) drawMap(true);
    });
  }
}

function onKey(event) {
  const items = view.snapshot?.items ?? [];
  if (items.length === 0) return;
  let at = items.findIndex((i) => i.name === view.selected);
  if (event.key === 'ArrowDown') at = Math.min(items.length - 1, at + 1);
  else if (event.key === 'ArrowUp') at = Math.max(0, at - 1);
  else if (event.key === 'Home') at = 0;
  else if (event.key === 'End') at = items.length - 1;
  else return;
  event.preventDefault();
  view.selected = items[at].name;
  drawRows();
  view.dom.list.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
}

function drawProgress() {
  const d = view.dom;
  const p = state.progress;
  const title = `Scanning ${state.scanPath ?? ''}`;
  if (d.title.textContent !== title) d.title.textContent = title;
  d.counts.textContent = p ? progressCounts(p) : 'Starting…';
  const current = p && typeof p.current === 'string' ? p.current : '';
  d.current.textContent = current;
  d.current.title = current;
  const percent = progressPercent(p);
  d.bar.hidden = percent === undefined;
  if (percent !== undefined) {
    const shown = Math.floor(percent);
    d.barFill.style.width = `${percent.toFixed(1)}%`;
    d.barText.textContent = `${shown} % of the drive's used space`;
    d.bar.setAttribute('aria-valuenow', String(shown));
    d.bar.title = `${formatBytes(p.allocated)} of ${formatBytes(p.volumeUsed)} found on disk so far`;
  }
}

function rowHtml(item, whole, selected) {
  const share = percentOf(measured(item), whole);
  const status = item.excluded ? 'excluded' : item.scanning ? 'scanning…' : '';
  const cls = ['partial-row', item.dir ? 'is-dir' : 'is-file', item.scanning ? 'scanning' : '', item.excluded ? 'excluded' : '']
    .filter(Boolean)
    .join(' ');
  const counts = item.dir && !item.excluded ? `${formatCount(item.files)} files` : '';
  return (
    `<div class="${cls}" role="option" aria-selected="${selected}" data-name="${escapeHtml(item.name)}"` +
    `${item.scanning ? ' aria-busy="true"' : ''}>` +
    `<span class="partial-icon" aria-hidden="true"></span>` +
    `<span class="partial-name">${escapeHtml(item.name)}</span>` +
    `<span class="partial-bar"><i style="width:${Math.min(100, share).toFixed(1)}%"></i></span>` +
    `<span class="partial-size">${item.excluded ? '' : escapeHtml(formatBytes(measured(item)))}</span>` +
    `<span class="partial-files">${escapeHtml(counts)}</span>` +
    `<span class="partial-status">${escapeHtml(status)}</span>` +
    '</div>'
  );
}

function drawRows() {
  const d = view.dom;
  const s = view.snapshot;
  if (!s || !s.started) {
    d.list.innerHTML = '<p class="partial-empty">Listing the folder…</p>';
    return;
  }
  const whole = measured(s);
  const head =
    '<div class="partial-row partial-root is-dir" data-root="true">' +
    '<span class="partial-icon" aria-hidden="true"></span>' +
    `<span class="partial-name">${escapeHtml(s.name)}</span><span class="partial-bar"></span>` +
    `<span class="partial-size">${escapeHtml(formatBytes(whole))}</span>` +
    `<span class="partial-files">${escapeHtml(formatCount(s.files))} files</span>` +
    '<span class="partial-status">scanning…</span></div>';
  let html = head;
  for (const item of s.items) html += rowHtml(item, whole, item.name === view.selected);
  if (s.moreCount > 0) {
    html +=
      `<div class="partial-row partial-more"><span class="partial-icon"></span>` +
      `<span class="partial-name">${escapeHtml(formatCount(s.moreCount))} more items</span><span class="partial-bar"></span>` +
      `<span class="partial-size">${escapeHtml(formatBytes(state.measure === 'allocated' ? s.moreAllocated : s.moreSize))}</span>` +
      '<span class="partial-files"></span><span class="partial-status"></span></div>';
  }
  const scrolled = d.list.scrollTop;
  d.list.innerHTML = html;
  d.list.scrollTop = scrolled;
  d.list.dataset.rows = String(s.items.length);
  d.note.hidden = !s.items.some((i) => i.name === view.selected);
}

function mapColor(item, dark) {
  const g = GROUPS[item.dir ? 0 : 5];
  return item.dir ? (dark ? '#8c7436' : '#e8c66f') : dark ? g.dark : g.light;
}

function drawMap(force = false) {
  const d = view.dom;
  const s = view.snapshot;
  const now = performance.now();
  if (!force && now - view.mapAt < MAP_MS) return;
  const box = d.map;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(box.clientWidth * ratio);
  const h = Math.round(box.clientHeight * ratio);
  if (!s || !s.started || w === 0 || h === 0) return;
  view.mapAt = now;
  const canvas = d.canvas;
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  const dark = globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  ctx.clearRect(0, 0, w, h);
  const items = s.items.filter((i) => !i.excluded && measured(i) > 0);
  const rects = squarify(items.map(measured), 0, 0, w, h);
  ctx.font = `${12 * ratio}px system-ui, sans-serif`;
  ctx.textBaseline = 'top';
  let drawn = 0;
  items.forEach((item, i) => {
    const r = rects[i];
    if (!r) return;
    drawn += 1;
    ctx.fillStyle = mapColor(item, dark);
    ctx.fillRect(r.x, r.y, r.w, r.h);
    if (item.scanning) {
      // Still growing: stripes across it.
      ctx.save();
      ctx.beginPath();
      ctx.rect(r.x, r.y, r.w, r.h);
      ctx.clip();
      ctx.strokeStyle = dark ? 'rgba(255,255,255,0.16)' : 'rgba(255,255,255,0.5)';
      ctx.lineWidth = 4 * ratio;
      for (let k = -r.h; k < r.w; k += 14 * ratio) {
        ctx.beginPath();
        ctx.moveTo(r.x + k, r.y + r.h);
        ctx.lineTo(r.x + k + r.h, r.y);
        ctx.stroke();
      }
      ctx.restore();
    }
    ctx.strokeStyle = dark ? 'rgba(0,0,0,0.6)' : 'rgba(20,26,33,0.35)';
    ctx.lineWidth = 1;
    ctx.strokeRect(r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
    if (r.w > 50 * ratio && r.h > 18 * ratio) {
      ctx.fillStyle = dark ? '#f0f2f5' : '#151a21';
      ctx.fillText(item.name, r.x + 4 * ratio, r.y + 4 * ratio, r.w - 8 * ratio);
    }
  });
  box.dataset.rects = String(drawn);
}

async function ask() {
  if (view.asking || !state.scanning) return;
  view.asking = true;
  let answer;
  try {
    answer = await api.scanPartial(state.measure === 'allocated' ? 'allocated' : undefined);
  } catch {
    answer = undefined;
  }
  view.asking = false;
  if (!state.scanning || !view.dom || !answer || typeof answer !== 'object') return;
  view.snapshot = answer;
  drawRows();
  drawMap(view.mapAt === 0);
}

/** Draws the scan view into the main area; starts asking for the children on a new scan. */
export function renderScanView() {
  if (!view.dom || !el.main.contains(view.dom.root)) build();
  if (view.scanPath !== state.scanPath || view.timer === undefined) {
    view.scanPath = state.scanPath;
    view.snapshot = undefined;
    view.selected = undefined;
    view.mapAt = 0;
    drawRows();
    clearInterval(view.timer);
    view.timer = setInterval(ask, POLL_MS);
    ask();
  }
  drawProgress();
}

/** The scan has ended (or none runs): the asking stops and the view is let go. */
export function leaveScanView() {
  if (view.timer === undefined) return;
  clearInterval(view.timer);
  view.timer = undefined;
  view.snapshot = undefined;
  view.dom = undefined;
}

/**
 * The item actions' tooltips while a scan runs say why they wait; afterwards their own come back.
 */
export function markWaitingActions(buttons) {
  for (const b of buttons) {
    if (state.scanning) {
      if (b.dataset.idleTitle === undefined) b.dataset.idleTitle = b.title;
      if (b.title !== WAIT_REASON) b.title = WAIT_REASON;
    } else if (b.dataset.idleTitle !== undefined) {
      b.title = b.dataset.idleTitle;
      delete b.dataset.idleTitle;
    }
  }
}
