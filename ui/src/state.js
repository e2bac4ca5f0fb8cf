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
};

/**
 * The record of the selected row, or undefined when no row on screen carries the selection. In a
 * list view, the list's selected item.
 */
export function selectedNode() {
  if (state.view !== 'tree') return state.listNode;
  if (state.selected === undefined) return undefined;
  const index = rowIndex(state.rows, state.selected);
  return index < 0 ? undefined : state.rows[index].node;
}

export function isRoot(node) {
  return node.parentId === undefined || node.parentId === null;
}

/** Neither a scan nor a changing action is under way. */
export function idle() {
  return !state.scanning && !state.working;
}
