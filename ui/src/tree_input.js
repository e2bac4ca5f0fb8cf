// Pointer and keys on the main area: drive cards, rows, disclosure marks, the item menu's ways
// in, and every key of the tree.
import {
  ClipOp,
  clipboardSelected,
  copyPathSelected,
  DeleteMode,
  deleteSelected,
  propertiesSelected,
  rescanSelected,
  revealSelected,
} from './actions.js';
import { openRename } from './dialogs.js';
import { el } from './dom.js';
import { openMenu, openMenuAtSelection } from './item_menu.js';
import { runScan } from './scan.js';
import * as store from './store.js';
import { isRoot, rowKey, selectedIndex, selectedNode, state } from './store.js';
import { Expand, loadMore, moveSelection, parentIndex, selectRow, toggleNode } from './tree.js';
import { treeElement } from './tree_view.js';
import { createTypeAhead, findTyped, isTypedKey } from './type_ahead.js';

/** Rows moved by PageUp and PageDown. */
const PAGE_STEP = 15;

function rowOf(target) {
  const row = target instanceof Element ? target.closest('.row[data-id], .row[data-more]') : null;
  return row && el.main.contains(row) ? row : null;
}

/** The key `state.selected` takes for a row element: a node's id or a "more" row's key. */
function keyOf(row) {
  return row.dataset.id !== undefined ? Number(row.dataset.id) : `more-${Number(row.dataset.more)}`;
}

/** The place of a row element in the rows, or -1. */
function indexOf(row) {
  const place = Number(row.getAttribute('aria-rowindex'));
  return Number.isInteger(place) ? place - 2 : -1;
}

/** The folder whose "more" row is selected, or undefined. */
function selectedMoreParent() {
  const row = state.rows[selectedIndex()];
  return row?.kind === 'more' ? row.parentId : undefined;
}

function openOrRevealSelected() {
  const more = selectedMoreParent();
  if (more !== undefined) {
    loadMore(more);
    return;
  }
  const node = selectedNode();
  if (!node) return;
  if (node.isDir && node.hasChildren) toggleNode(node.id);
  else revealSelected();
}

function onMainClick(event) {
  const card = event.target instanceof Element ? event.target.closest('.drive-card') : null;
  if (card) {
    runScan(card.dataset.root);
    return;
  }
  const row = rowOf(event.target);
  if (!row) return;
  const key = keyOf(row);
  if (event.target.closest('[data-toggle]')) {
    const at = indexOf(row);
    const here = state.rows[at];
    store.selectKey(key, here && rowKey(here) === key ? at : -1);
    toggleNode(key);
    return;
  }
  selectRow(key, indexOf(row));
  // A double-click is recognised by the click count rather than by a dblclick event: the first
  // click rebuilt the tree, and engines do not fire dblclick across two different elements.
  if (event.detail === 2) openOrRevealSelected();
}

function onContextMenu(event) {
  const row = rowOf(event.target);
  if (row) {
    event.preventDefault();
    selectRow(keyOf(row), indexOf(row));
    openMenu(event.clientX, event.clientY);
    return;
  }
  // The web view's own menu stays only where it is useful: in the text and check boxes.
  if (event.target instanceof Element && event.target.closest('input')) return;
  event.preventDefault();
}

function onTreeKey(event) {
  const key = event.key;
  const node = selectedNode();
  const current = selectedIndex();
  const more = selectedMoreParent();
  const onlyCtrl = event.ctrlKey && !event.altKey && !event.shiftKey;
  if (onlyCtrl && key.toLowerCase() === 'c') {
    clipboardSelected(ClipOp.Copy);
  } else if (onlyCtrl && key.toLowerCase() === 'x') {
    clipboardSelected(ClipOp.Cut);
  } else if (event.altKey && key === 'Enter') {
    propertiesSelected();
  } else if (key === 'ContextMenu' || (event.shiftKey && key === 'F10')) {
    openMenuAtSelection();
  } else if (key === 'ArrowDown') {
    moveSelection(current + 1);
  } else if (key === 'ArrowUp') {
    moveSelection(current - 1);
  } else if (key === 'Home') {
    moveSelection(0);
  } else if (key === 'End') {
    moveSelection(state.rows.length - 1);
  } else if (key === 'PageDown') {
    moveSelection(current + PAGE_STEP);
  } else if (key === 'PageUp') {
    moveSelection(current - PAGE_STEP);
  } else if (key === 'ArrowRight') {
    if (more !== undefined) loadMore(more);
    else if (node && state.expanded.has(node.id)) moveSelection(current + 1);
    else if (node && node.isDir && node.hasChildren) toggleNode(node.id, Expand.Open);
  } else if (key === 'ArrowLeft') {
    if (node && state.expanded.has(node.id)) toggleNode(node.id, Expand.Close);
    else if (more !== undefined || (node && !isRoot(node))) moveSelection(parentIndex(current));
  } else if (key === 'Enter') {
    if (more !== undefined) loadMore(more);
    else revealSelected();
  } else if (key === 'Delete') {
    deleteSelected(event.shiftKey ? DeleteMode.Permanent : DeleteMode.ToTrash);
  } else if (key === 'F5') {
    rescanSelected();
  } else if (key === 'F2') {
    openRename();
  } else if (event.ctrlKey && event.shiftKey && !event.altKey && key.toLowerCase() === 'c') {
    copyPathSelected();
  } else if (!typeToRow(event, current)) {
    return;
  }
  event.preventDefault();
}

const typed = createTypeAhead();

/** Moves to the next row whose name starts with what was typed; false for a key that types nothing. */
function typeToRow(event, current) {
  if (!isTypedKey(event, typed.typing(event.timeStamp))) return false;
  const rows = state.rows;
  const text = typed.feed(event.key, event.timeStamp);
  const found = findTyped(text, rows.length, current, (i) => (rows[i].kind === 'node' ? rows[i].node.name : undefined));
  if (found >= 0) moveSelection(found);
  return true;
}

export function installTreeInput() {
  el.main.addEventListener('click', onMainClick);
  document.addEventListener('contextmenu', onContextMenu);
  el.main.addEventListener('keydown', (event) => {
    const tree = treeElement();
    if (!state.root || !tree || event.target !== tree || document.activeElement !== tree) return;
    onTreeKey(event);
  });
}
