// The lists' columns: their headers, the order a header click sorts by, and the text a list is
// copied or saved as (CSV). Pure: records in, orders and texts out.
import { measureOf } from './rows.js';
import { GROUPS } from './treemap_colors.js';
import { FOLDER_GROUP } from './treemap_paint.js';

/** The two directions of a sort, as aria-sort names them. */
export const SortDir = Object.freeze({ Up: 'ascending', Down: 'descending' });

const names = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** A file type's label: its extension with the dot, or "(no extension)". */
export function typeLabel(ext) {
  return ext === '' ? '(no extension)' : `.${ext}`;
}

/** The group a file type belongs to, as the treemap colours it. */
export function groupOf(group) {
  return GROUPS[Number.isInteger(group) && group >= 0 && group < FOLDER_GROUP ? group : 0];
}

/** The separator of the paths below a folder path: a backslash where the path has no slash. */
function separatorOf(folder) {
  return folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
}

/** The full path of a found item: its folder's path and its name. */
export function itemPath(item) {
  const folder = String(item?.folder ?? '');
  const name = String(item?.name ?? '');
  if (folder === '') return name;
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// A column: `label` its header, `num` right-aligned figures, `sort` the value a header click
// orders by (none: the header does not sort), `text` whether that value compares as a name, and
// `first` the direction of the first click (names A to Z, figures and dates largest first).
const NAME = { id: 'name', label: 'Name', sort: (item) => String(item.name ?? ''), text: true };
const SHARE = { id: 'share', label: '% of folder', sort: (item, measure) => measureOf(item, measure) };
const PERCENT = { id: 'percent', label: '', num: true };
const SIZE = { id: 'size', label: 'Size', num: true, sort: (item) => Number(item.size ?? 0) };
const ON_DISK = { id: 'allocated', label: 'On disk', num: true, sort: (item) => Number(item.allocated ?? 0) };
const FILES = { id: 'files', label: 'Files', num: true, sort: (item) => (item.isDir || item.ext !== undefined ? Number(item.files ?? 0) : -1) };
const MODIFIED = { id: 'modified', label: 'Last modified', num: true, sort: (item) => Number(item.modified ?? -Infinity) };
const FOLDER = { id: 'folder', label: 'In folder', sort: (item) => String(item.folder ?? ''), text: true };
const ACTION = { id: 'action', label: '' };

export const COLUMNS = Object.freeze({
  largest: [NAME, SHARE, PERCENT, SIZE, ON_DISK, MODIFIED, FOLDER, ACTION],
  search: [NAME, SHARE, PERCENT, SIZE, ON_DISK, FILES, MODIFIED, FOLDER, ACTION],
  types: [
    { id: 'group', label: 'Group', sort: (type) => groupOf(type.group).label, text: true },
    { id: 'type', label: 'Type', sort: (type) => typeLabel(type.ext), text: true },
    { id: 'share', label: '% of folder', sort: (type) => Number(type.size ?? 0) },
    PERCENT,
    SIZE,
    FILES,
    ACTION,
  ],
});

/** The column of a list by its id, or undefined. */
export function columnOf(view, id) {
  return COLUMNS[view]?.find((c) => c.id === id);
}

/** The direction a click on the header of `id` sorts to, given the sort in force. */
export function nextSort(view, id, current) {
  const column = columnOf(view, id);
  if (!column?.sort) return current;
  if (current?.column === id) return { column: id, dir: current.dir === SortDir.Up ? SortDir.Down : SortDir.Up };
  return { column: id, dir: column.text ? SortDir.Up : SortDir.Down };
}

// Sorted copies by the list they came from, so that drawing a list again sorts nothing.
const sortedCache = new WeakMap();

/**
 * The items of a list in the order of `sort` ({ column, dir }), or as the native side gave them
 * without one. Equal values keep the native order (largest first), whichever the direction.
 */
export function sortedItems(view, items, sort, measure) {
  const column = sort ? columnOf(view, sort.column) : undefined;
  if (!column?.sort || !Array.isArray(items) || items.length < 2) return items;
  const key = `${sort.column}:${sort.dir}:${measure}`;
  let byKey = sortedCache.get(items);
  if (!byKey) {
    byKey = new Map();
    sortedCache.set(items, byKey);
  }
  const held = byKey.get(key);
  if (held) return held;
  const values = items.map((item) => column.sort(item, measure));
  const sign = sort.dir === SortDir.Up ? 1 : -1;
  const order = items.map((_, i) => i);
  order.sort((a, b) => {
    const va = values[a];
    const vb = values[b];
    const c = column.text ? names.compare(va, vb) : va < vb ? -1 : va > vb ? 1 : 0;
    return c !== 0 ? sign * c : a - b;
  });
  const sorted = order.map((i) => items[i]);
  byKey.set(key, sorted);
  return sorted;
}

// --- CSV ---------------------------------------------------------------------------------------

/** One field of a CSV line: quoted when it holds a comma, a quote or a line break. */
function field(value) {
  const text = value === undefined || value === null ? '' : String(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function line(values) {
  return values.map(field).join(',');
}

function isoDate(ms) {
  return typeof ms === 'number' && Number.isFinite(ms) ? new Date(ms).toISOString() : '';
}

/**
 * A list as CSV, every row in the order shown: for found items their full path, both sizes in
 * bytes, their counts (folders) and their time; for file types the type, its group, its bytes and
 * its files. Lines end with CR LF, as spreadsheets expect. No field can start a formula: paths
 * start with the scanned folder's path, types with their dot.
 */
export function listCsv(view, items) {
  const rows = Array.isArray(items) ? items : [];
  const out = [];
  if (view === 'types') {
    out.push(line(['Type', 'Group', 'Size (bytes)', 'Files']));
    for (const t of rows) out.push(line([typeLabel(t.ext), groupOf(t.group).label, t.size ?? 0, t.files ?? 0]));
  } else {
    out.push(line(['Path', 'Kind', 'Size (bytes)', 'On disk (bytes)', 'Files', 'Folders', 'Last modified (UTC)']));
    for (const item of rows) {
      out.push(
        line([
          itemPath(item),
          item.isDir ? 'folder' : 'file',
          item.size ?? 0,
          item.allocated ?? 0,
          item.isDir ? (item.files ?? 0) : '',
          item.isDir ? (item.dirs ?? 0) : '',
          isoDate(item.modified),
        ]),
      );
    }
  }
  return `${out.join('\r\n')}\r\n`;
}

/** The file name a list is saved under. */
export function csvFileName(view) {
  return { largest: 'largest-files.csv', types: 'file-types.csv', search: 'search-results.csv' }[view] ?? 'list.csv';
}
