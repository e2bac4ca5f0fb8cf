// The space no folder holds, for a scan of a drive's root: "Free space" and "Unknown" (used space
// the scan did not find), as the native side sends them with the root's first page. In the tree
// they are two rows after the children, in the map two blocks beside the scanned items, both in
// neutral colours of their own; neither is an item, so no action or selection applies to them.
import { escapeHtml, formatBytes, percentOf } from './format.js';
import { state } from './store.js';

/** The least share of the map's width the scanned items keep, however much space is free. */
const MIN_ITEMS_SHARE = 0.3;

/** The space rows of the shown scan, when its root's first page carried them. */
export function spaceRowsOf(s = state) {
  if (!s.root) return [];
  const rows = s.pages?.get(s.root.id)?.spaceRows;
  return Array.isArray(rows) ? rows.filter((r) => r && (r.kind === 'free' || r.kind === 'unknown')) : [];
}

/**
 * The strip beside the map: its width (of `width`) and each row's block in it, stacked from the
 * top, areas in proportion to the scanned items' `scanned` (the map's measure), so far as the
 * items keep MIN_ITEMS_SHARE of the width. Pure.
 */
export function spaceStrip(rows, scanned, width, height) {
  const shown = rows.filter((r) => Number(r.size) > 0);
  const space = shown.reduce((s, r) => s + Number(r.size), 0);
  const items = Math.max(0, Number(scanned) || 0);
  if (space <= 0 || width <= 0) return { width: 0, blocks: [] };
  const share = items > 0 ? Math.min(1 - MIN_ITEMS_SHARE, space / (space + items)) : 1;
  const strip = Math.round(width * share);
  let y = 0;
  const blocks = shown.map((r, i) => {
    const h = i === shown.length - 1 ? height - y : Math.round((height * Number(r.size)) / space);
    const block = { row: r, x: width - strip, y, w: strip, h };
    y += h;
    return block;
  });
  return { width: strip, blocks };
}

function tipOf(row) {
  return row.note ? `${row.name}: ${formatBytes(row.size)}\n${row.note}` : `${row.name}: ${formatBytes(row.size)}`;
}

/** The two rows after the children in the tree's body (only while the root is open). */
export function renderSpaceRows(body) {
  if (!body) return;
  let box = body.querySelector('.tree-space');
  const rows = state.root && state.expanded.has(state.root.id) ? spaceRowsOf() : [];
  if (rows.length === 0) {
    box?.remove();
    return;
  }
  if (!box) {
    box = document.createElement('div');
    box.className = 'tree-space';
    box.setAttribute('aria-label', 'Space no folder holds');
    body.append(box);
  }
  // Shares of the whole drive: what the scan found, and these.
  const drive = Number(state.root.allocated ?? 0) + rows.reduce((s, r) => s + Number(r.size), 0);
  const html = rows
    .map((r) => {
      const share = percentOf(Number(r.size), drive);
      return (
        `<div class="space-row space-${r.kind}" data-space="${r.kind}" title="${escapeHtml(tipOf(r))}" aria-disabled="true">` +
        `<div class="cell name-cell"><span class="twisty"></span><i class="space-swatch" aria-hidden="true"></i><span class="name">${escapeHtml(r.name)}</span></div>` +
        `<div class="cell bar" style="--p:${share}%"></div>` +
        `<div class="cell num" title="Share of the drive">${share.toFixed(1)} %</div>` +
        `<div class="cell num size col-size">${escapeHtml(formatBytes(r.size))}</div>` +
        `<div class="cell num on-disk">${escapeHtml(formatBytes(r.size))}</div>` +
        '<div class="cell num"></div><div class="cell num"></div><div class="cell num"></div></div>'
      );
    })
    .join('');
  if (box.dataset.html !== html) {
    box.innerHTML = html;
    box.dataset.html = html;
  }
}

/**
 * Lays the strip out beside the map when the map shows the scanned folder of a drive root; the
 * CSS width of the map that is left.
 */
export function layoutSpaceStrip(box, showsRoot) {
  let strip = box.querySelector('.treemap-space');
  const rows = showsRoot ? spaceRowsOf() : [];
  const scanned = state.root ? Number(state.measure === 'allocated' ? state.root.allocated : state.root.size) : 0;
  const { width, blocks } = spaceStrip(rows, scanned, box.clientWidth, box.clientHeight);
  if (blocks.length === 0) {
    strip?.remove();
    box.style.removeProperty('--space-strip');
    return box.clientWidth;
  }
  if (!strip) {
    strip = document.createElement('div');
    strip.className = 'treemap-space';
    box.append(strip);
  }
  box.style.setProperty('--space-strip', `${width}px`);
  strip.style.width = `${width}px`;
  const html = blocks
    .map(
      (b) =>
        `<div class="space-block space-${b.row.kind}" data-space="${b.row.kind}" style="height:${b.h}px" title="${escapeHtml(tipOf(b.row))}">` +
        (b.h >= 34 && b.w >= 60 ? `<span>${escapeHtml(b.row.name)}</span><span>${escapeHtml(formatBytes(b.row.size))}</span>` : '') +
        '</div>',
    )
    .join('');
  if (strip.dataset.html !== html) {
    strip.innerHTML = html;
    strip.dataset.html = html;
  }
  return box.clientWidth - width;
}
