// Compare mode's figures and colours, pure: the Change column's texts, the order by change, and
// the map's colour steps by growth (grown warm, shrunk cool). The mode itself is compare.js.
import { escapeHtml, formatBytes } from './format.js';

/** A signed size change: "+1.5 KB", "−300 B" (a real minus sign), "0 B". */
export function formatChange(delta) {
  const n = Number(delta);
  if (!Number.isFinite(n)) return '';
  if (n === 0) return '0 B';
  return `${n > 0 ? '+' : '−'}${formatBytes(Math.abs(n))}`;
}

/**
 * The Change cell of a row: { text, cls, title }. `change` is the item's change as the native
 * side gave it ({ sizeDelta, state }), or undefined: unchanged when `known` (its folder was
 * compared), not known yet otherwise.
 */
export function changeCell(change, known = true) {
  if (!change) return known ? { text: '', cls: 'chg-same', title: 'The same as in the compared scan' } : { text: '', cls: '', title: '' };
  const text = formatChange(change.sizeDelta);
  switch (change.state) {
    case 'new':
      return { text: `new · ${text}`, cls: 'chg-new', title: 'New since the compared scan' };
    case 'grown':
      return { text, cls: 'chg-up', title: 'Grown since the compared scan' };
    case 'shrunk':
      return { text, cls: 'chg-down', title: 'Shrunk since the compared scan' };
    default:
      return { text: text === '0 B' ? '' : text, cls: 'chg-same', title: 'The same size as in the compared scan' };
  }
}

/** The Change cell of a gone item. */
export function goneCell(gone) {
  return { text: `gone · ${formatChange(-Number(gone?.size ?? 0))}`, cls: 'chg-gone', title: 'Gone since the compared scan' };
}

/**
 * The items of a folder in the order of their change: the largest absolute size change first,
 * unchanged items after the changed ones in their own order (a stable sort). The same array
 * when nothing in it changed.
 */
export function orderByChange(items, changeOf) {
  const magnitude = (item) => Math.abs(Number(changeOf(item.id)?.sizeDelta ?? 0));
  if (!items.some((item) => magnitude(item) > 0)) return items;
  return items
    .map((item, i) => ({ item, i, m: magnitude(item) }))
    .sort((a, b) => b.m - a.m || a.i - b.i)
    .map((e) => e.item);
}

/** The map's change colours, by index: the same, grown (3 steps), shrunk (3 steps), new. */
export const GROWTH = Object.freeze([
  { key: 'same', label: 'Unchanged', light: '#c3c8cf', dark: '#59606b' },
  { key: 'grown-1', label: 'Grown a little', light: '#f6c177', dark: '#c9954f' },
  { key: 'grown-2', label: 'Grown', light: '#ef8a3c', dark: '#d0702a' },
  { key: 'grown-3', label: 'Grown a lot', light: '#d9412b', dark: '#c2331f' },
  { key: 'shrunk-1', label: 'Shrunk a little', light: '#9ccbef', dark: '#5f93bb' },
  { key: 'shrunk-2', label: 'Shrunk', light: '#4f95d6', dark: '#3a78b6' },
  { key: 'shrunk-3', label: 'Shrunk a lot', light: '#2b5fae', dark: '#244f93' },
  { key: 'new', label: 'New', light: '#b5179e', dark: '#a0158c' },
]);

export const STATE_SAME = 0;
export const STATE_GROWN = 1;
export const STATE_SHRUNK = 2;
export const STATE_NEW = 3;

/** The step (1 to 3) of a change of `abs` bytes where the largest change shown is `max`. */
export function changeStep(abs, max) {
  if (!(max > 0) || !(abs > 0)) return 1;
  const share = abs / max;
  return share >= 1 / 3 ? 3 : share >= 1 / 20 ? 2 : 1;
}

/**
 * The colour index of every rectangle of a map from compare_map's answer (`states`, `deltas`,
 * one per rectangle). The steps are relative to the largest change among the map's items (the
 * shown folder itself, rectangle 0, leaves it out).
 */
export function growthGroups(states, deltas) {
  const n = states.length;
  const group = new Uint8Array(n);
  let max = 0;
  for (let i = 1; i < n; i += 1) if (states[i] === STATE_GROWN || states[i] === STATE_SHRUNK) max = Math.max(max, Math.abs(deltas[i]));
  for (let i = 0; i < n; i += 1) {
    const s = states[i];
    if (s === STATE_NEW) group[i] = 7;
    else if (s === STATE_GROWN) group[i] = changeStep(Math.abs(deltas[i]), max);
    else if (s === STATE_SHRUNK) group[i] = 3 + changeStep(Math.abs(deltas[i]), max);
    else group[i] = STATE_SAME;
  }
  return group;
}

function rgb(hex) {
  const v = Number.parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

export const GROWTH_COLORS = { light: GROWTH.map((g) => rgb(g.light)), dark: GROWTH.map((g) => rgb(g.dark)) };

export function growthLegendHtml(dark) {
  return GROWTH.map(
    (g) =>
      `<span class="legend-item" data-change="${g.key}"><i class="swatch" style="background:${dark ? g.dark : g.light}"></i>` +
      `${escapeHtml(g.label)}</span>`,
  ).join('');
}

/** "18 Dec 2026, 04:05" in the user's own form; "an unknown date" without one. */
export function dateText(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return 'an unknown date';
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

