// The two modal dialogs: the delete confirmation and the rename box.
import * as api from './api.js';
import { byId, el } from './dom.js';
import { toast } from './notices.js';
import { runPending } from './scan.js';
import { isRoot, selectedNode, state } from './state.js';
import { focusTree, reloadFolder } from './tree.js';
import { escapeHtml, formatBytes, formatCount } from './view.js';
import { render } from './views.js';
import { word } from './words.js';

const { BUSY, STALE, errorText } = api;

/** How an item is deleted: to the desktop's bin, or for good. */
export const DeleteMode = Object.freeze({ ToTrash: 'to-trash', Permanent: 'permanent' });

/** Asks before a delete; resolves true only when the confirm button closed the dialog. */
export function confirmDelete(node, mode, note) {
  const dialog = el.confirmDialog;
  const title = byId('confirm-title');
  const text = byId('confirm-text');
  const noteLine = byId('confirm-note');
  const ok = byId('confirm-ok');
  const permanent = mode === DeleteMode.Permanent;
  const itemWord = node.isDir ? 'folder' : 'file';
  title.textContent = permanent ? `Delete this ${itemWord} permanently?` : word('trashConfirmTitle', itemWord);
  text.innerHTML =
    `<strong>${escapeHtml(node.name)}</strong> — ${escapeHtml(formatBytes(node.size))}` +
    (node.isDir ? `, ${escapeHtml(formatCount(node.files))} files` : '');
  noteLine.textContent = note || (permanent ? 'This cannot be undone.' : word('trashConfirmNote'));
  ok.textContent = permanent ? 'Delete permanently' : word('trashConfirmButton');
  if (dialog.open) return Promise.resolve(false);
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    dialog.querySelector('button[value="cancel"]')?.focus();
  });
}

export function openRename() {
  const node = selectedNode();
  if (!node || isRoot(node) || state.generation === undefined || state.working || state.scanning) return;
  if (el.renameDialog.open) return;
  const name = String(node.name);
  el.renameInput.value = name;
  el.renameError.textContent = '';
  el.renameDialog.showModal();
  el.renameInput.focus();
  const dot = name.lastIndexOf('.');
  if (!node.isDir && dot > 0) el.renameInput.setSelectionRange(0, dot);
  else el.renameInput.select();
}

async function submitRename() {
  if (state.working) return;
  const node = selectedNode();
  const text = el.renameInput.value;
  if (!node || state.generation === undefined) {
    el.renameDialog.close();
    return;
  }
  if (text === node.name) {
    el.renameDialog.close();
    return;
  }
  const generation = state.generation;
  state.working = true;
  try {
    await api.rename(generation, node.id, text);
    el.renameDialog.close();
    if (!isRoot(node) && state.generation === generation) {
      await reloadFolder(node.parentId);
    }
    toast(`Renamed to ${text}.`);
  } catch (error) {
    const message = errorText(error);
    el.renameError.textContent =
      message === STALE ? 'This item no longer exists.' : message === BUSY ? 'Quendrile is busy, try again.' : message;
    el.renameInput.focus();
  }
  state.working = false;
  if (!el.renameDialog.open) {
    render();
    focusTree();
    runPending();
  }
}

export function installRenameDialog() {
  el.renameForm.addEventListener('submit', (event) => {
    event.preventDefault();
    submitRename();
  });
  el.renameCancel.addEventListener('click', () => el.renameDialog.close());
  el.renameDialog.addEventListener('close', () => {
    if (!state.working) focusTree();
  });
}
