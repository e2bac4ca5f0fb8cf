// What the user can do to the selected item: reveal, properties, rescan, delete, rename, cut and
// copy. The toolbar, the item menu and the keys of the tree, the lists and the treemap all come
// here. A change of the stored tree is applied from the delta its answer carries.
import * as api from './api.js';
import { closeRename, confirmDelete, DeleteMode, openRename, showPropertiesPanel, showRenameError } from './dialogs.js';
import { formatBytes } from './format.js';
import { toast } from './notices.js';
import { rowIndex } from './rows.js';
import { runPending } from './scan.js';
import * as store from './store.js';
import { fullPath, isRoot, selectedNode, state } from './store.js';
import { copyText } from './clip_text.js';
import { itemPath } from './list_columns.js';
import { applyChange } from './tree.js';
import { focusTree } from './tree_view.js';
import { word } from './words.js';

const { BUSY, NO_RECYCLE_BIN, STALE, errorText } = api;

export { DeleteMode };

/** What the clipboard gets: a copy, or a cut that the paste turns into a move. */
export const ClipOp = Object.freeze({ Copy: 'copy', Cut: 'cut' });

/** Hands the selected item to a service of the system; a failure is shown as a notice. */
async function passSelected(call) {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  try {
    await call(state.generation, node.id);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

export const revealSelected = () => passSelected(api.reveal);
/**
 * The desktop's own properties window; where it cannot be had (no file manager to ask, as in
 * browser mode on a machine without a desktop), the page shows what the program knows instead,
 * with the reason above it.
 */
export async function propertiesSelected() {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  const generation = state.generation;
  let why;
  try {
    await api.properties(generation, node.id);
    return;
  } catch (error) {
    why = errorText(error);
  }
  if (why === STALE) {
    toast(why, 'error');
    return;
  }
  try {
    showPropertiesPanel(await api.itemProperties(generation, node.id), why);
  } catch (error) {
    toast(why, 'error');
    const text = errorText(error);
    if (text !== why) toast(text, 'error');
  }
}

export async function rescanSelected() {
  const node = selectedNode();
  if (!node || !node.isDir || state.generation === undefined) return;
  const generation = state.generation;
  store.setWorking(true, `Rescanning ${node.name}…`);
  let change;
  try {
    const answer = await api.rescan(generation, node.id);
    change = answer?.delta;
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
  }
  // The "Drives" button may have dropped this tree meanwhile; then the delta is of no tree held.
  const applied = change ? applyChange(change) : undefined;
  store.setWorking(false);
  focusTree();
  await applied;
  runPending();
}

/** The first row below the deleted one that is not inside it: its next sibling or an uncle. */
function selectionAfterDelete(node) {
  const rows = state.rows;
  const index = rowIndex(rows, node.id);
  if (index >= 0) {
    const depth = rows[index].depth;
    for (let i = index + 1; i < rows.length; i += 1) {
      if (rows[i].kind === 'node' && rows[i].depth <= depth) return rows[i].node.id;
    }
  }
  return node.parentId;
}

export async function deleteSelected(mode, note = '') {
  const node = selectedNode();
  if (!node || isRoot(node) || state.generation === undefined || state.working || state.scanning) return;
  const confirmed = await confirmDelete(node, mode, note);
  if (!confirmed) {
    focusTree();
    return;
  }
  const permanent = mode === DeleteMode.Permanent;
  const generation = state.generation;
  store.setWorking(true, `Deleting ${node.name}…`);
  let noRecycleBin = false;
  let applied;
  try {
    const result = await api.deleteNode(generation, node.id, permanent);
    let next;
    if (result.deleted) {
      next = selectionAfterDelete(node);
      toast(`${node.name} ${permanent ? 'deleted' : word('movedToTrash')} — ${formatBytes(node.size)} freed.`);
    } else {
      toast(`${node.name} was not deleted.`, 'error');
    }
    applied = applyChange(result.delta, next);
  } catch (error) {
    const text = errorText(error);
    if (text === NO_RECYCLE_BIN) noRecycleBin = true;
    else if (text === STALE) toast('This item no longer exists. Rescan the folder.', 'error');
    else toast(text, 'error');
  }
  store.setWorking(false);
  focusTree();
  await applied;
  if (noRecycleBin) await deleteSelected(DeleteMode.Permanent, word('noTrashNote'));
  runPending();
}

/**
 * Renames the selected item to `text` exactly as typed (the native side judges it). The dialog
 * closes on success; a refusal is shown in it.
 */
export async function renameSelected(text) {
  if (state.working) return;
  const node = selectedNode();
  if (!node || state.generation === undefined || text === node.name) {
    closeRename();
    return;
  }
  const generation = state.generation;
  store.setWorking(true);
  let applied;
  try {
    const answer = await api.rename(generation, node.id, text);
    closeRename();
    applied = applyChange(answer?.delta);
    toast(`Renamed to ${text}.`);
  } catch (error) {
    const message = errorText(error);
    showRenameError(message === STALE ? 'This item no longer exists.' : message === BUSY ? 'Quendrile is busy, try again.' : message);
  }
  store.setWorking(false);
  if (applied) {
    focusTree();
    await applied;
    runPending();
  }
}

export async function clipboardSelected(op) {
  const node = selectedNode();
  if (!node || state.generation === undefined) return;
  const cut = op === ClipOp.Cut;
  if (cut && isRoot(node)) return;
  try {
    await api.clipboard(state.generation, node.id, cut);
    toast(cut ? word('cutDone', node.name) : word('copyDone', node.name));
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
  }
}

/** The full path of an item of the tree or of a list. */
function pathOfNode(node) {
  return node.folder !== undefined ? itemPath(node) : fullPath(node);
}

/** Puts the selected item's full path on the clipboard as text. */
export async function copyPathSelected() {
  const node = selectedNode();
  if (!node) return;
  if (await copyText(pathOfNode(node))) toast(`Path of ${node.name} copied.`);
  else toast('The path could not be put on the clipboard.', 'error');
}

/** Carries out an item-menu entry by its action name. */
export function runMenuAction(action) {
  switch (action) {
    case 'reveal':
      return revealSelected();
    case 'rescan':
      return rescanSelected();
    case 'cut':
      return clipboardSelected(ClipOp.Cut);
    case 'copy':
      return clipboardSelected(ClipOp.Copy);
    case 'rename':
      return openRename();
    case 'delete':
      return deleteSelected(DeleteMode.ToTrash);
    case 'delete-permanent':
      return deleteSelected(DeleteMode.Permanent);
    case 'properties':
      return propertiesSelected();
    case 'copy-path':
      return copyPathSelected();
    default:
      return undefined;
  }
}
