// What the user can do to the selected item: reveal, properties, rescan, delete, cut and copy.
// The toolbar, the item menu and the tree's keys all come here.
import * as api from './api.js';
import { confirmDelete, DeleteMode, openRename } from './dialogs.js';
import { toast } from './notices.js';
import { runPending } from './scan.js';
import { isRoot, selectedNode, state } from './state.js';
import { showStatus, updateToolbar } from './status.js';
import { focusTree, reexpand } from './tree.js';
import { formatBytes, rowIndex } from './view.js';
import { render } from './views.js';
import { word } from './words.js';

const { NO_RECYCLE_BIN, STALE, errorText } = api;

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
export const propertiesSelected = () => passSelected(api.properties);

export async function rescanSelected() {
  const node = selectedNode();
  if (!node || !node.isDir || state.generation === undefined) return;
  const generation = state.generation;
  state.working = true;
  updateToolbar();
  showStatus(`Rescanning ${node.name}…`);
  try {
    const root = await api.rescan(generation, node.id);
    // The "Drives" button may have dropped this tree meanwhile; then there is nothing to update.
    if (state.generation === generation && state.root) await reexpand(root);
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
  }
  state.working = false;
  render();
  focusTree();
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
  state.working = true;
  updateToolbar();
  showStatus(`Deleting ${node.name}…`);
  let noRecycleBin = false;
  try {
    const result = await api.deleteNode(generation, node.id, permanent);
    if (result.deleted) {
      const next = selectionAfterDelete(node);
      toast(`${node.name} ${permanent ? 'deleted' : word('movedToTrash')} — ${formatBytes(node.size)} freed.`);
      state.selected = next;
    } else {
      toast(`${node.name} was not deleted.`, 'error');
    }
    if (result.root && state.generation === generation && state.root) await reexpand(result.root);
  } catch (error) {
    const text = errorText(error);
    if (text === NO_RECYCLE_BIN) noRecycleBin = true;
    else if (text === STALE) toast('This item no longer exists. Rescan the folder.', 'error');
    else toast(text, 'error');
  }
  state.working = false;
  render();
  focusTree();
  if (noRecycleBin) await deleteSelected(DeleteMode.Permanent, word('noTrashNote'));
  runPending();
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
    default:
      return undefined;
  }
}
