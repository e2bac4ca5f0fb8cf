// The treemap's colours: one per type group (the groups' numbers are the native side's), in a
// light and a dark palette, and the legend that names them.
import { escapeHtml } from './format.js';

/** Groups in the native order; `small` is the area of a folder's items too small to draw. */
export const GROUPS = Object.freeze([
  { key: 'other', label: 'Other', light: '#9aa4b1', dark: '#7b8592' },
  { key: 'video', label: 'Video', light: '#e35d62', dark: '#c9494f' },
  { key: 'audio', label: 'Audio', light: '#ee9f3a', dark: '#cf8529' },
  { key: 'images', label: 'Images', light: '#55b86f', dark: '#3f9c59' },
  { key: 'archives', label: 'Archives', light: '#a27ad8', dark: '#8762c0' },
  { key: 'documents', label: 'Documents', light: '#4f92e3', dark: '#3c79c7' },
  { key: 'code', label: 'Code', light: '#2fb7a8', dark: '#219a8d' },
  { key: 'executables', label: 'Executables and libraries', light: '#d873b0', dark: '#bb5b95' },
  { key: 'disk-images', label: 'Disk images', light: '#cdb43c', dark: '#ad962b' },
  { key: 'small', label: 'Small items', light: '#c9d0d8', dark: '#4d5561' },
]);

function rgb(hex) {
  const v = Number.parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

const PALETTES = {
  light: GROUPS.map((g) => rgb(g.light)),
  dark: GROUPS.map((g) => rgb(g.dark)),
};

export function isDark() {
  return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

/** The base colours, [r, g, b] per group, of the palette in use. */
export function groupColors(dark = isDark()) {
  return dark ? PALETTES.dark : PALETTES.light;
}

export function legendHtml(dark = isDark()) {
  return GROUPS.map(
    (g) =>
      `<span class="legend-item" data-group="${g.key}"><i class="swatch" style="background:${dark ? g.dark : g.light}"></i>` +
      `${escapeHtml(g.label)}</span>`,
  ).join('');
}
