// The one UI state object, and the questions every part of the page asks of it.
import { rowIndex } from './view.js';

export const state = {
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
  // 'tree', or one of the lists ('largest', 'types', 'search'); a list keeps its own selection
  // (`listNode`, a found record), which the item actions then act on.
  view: 'tree',
  listNode: undefined,
  // What the shares and the order follow: 'size' (length) or 'allocated' (space on disk).
  measure: 'size',
  // The root path and On disk total of the last tree shown, for the drive cards.
  lastScan: undefined,
};

/**
 * What `state.selected` holds for a row: a node's id, or for a folder's "more" row a text
 * naming the folder (never equal to an id, so no item action ever applies to it).
 */
export function rowKey(row) {
  return row.kind === 'node' ? row.node.id : `more-${row.parentId}`;
}

// Where the selection was found last: a key press asks many times and the rows rarely move.
let selectedHint = -1;

/** Index of the selected row (a node or a "more" row) in `state.rows`, or -1. */
export function selectedIndex() {
  const key = state.selected;
  const rows = state.rows;
  if (key === undefined || key === null) return -1;
  const hinted = rows[selectedHint];
  if (hinted && rowKey(hinted) === key) return selectedHint;
  selectedHint = typeof key === 'string' ? rows.findIndex((row) => rowKey(row) === key) : rowIndex(rows, key);
  return selectedHint;
}

/** Selects the row at `index` of `state.rows`, known to be there: no search for it later. */
export function selectAt(index) {
  state.selected = rowKey(state.rows[index]);
  selectedHint = index;
}

/**
 * The record of the selected row, or undefined when no node row on screen carries the selection.
 * In a list view, the list's selected item.
 */
export function selectedNode() {
  if (state.view !== 'tree') return state.listNode;
  const index = selectedIndex();
  return index < 0 || state.rows[index].kind !== 'node' ? undefined : state.rows[index].node;
}

export function isRoot(node) {
  return node.parentId === undefined || node.parentId === null;
}

/** Neither a scan nor a changing action is under way. */
export function idle() {
  return !state.scanning && !state.working;
}
