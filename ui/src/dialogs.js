// The two modal dialogs: the delete confirmation and the rename box. They ask and show; what a
// confirmed delete or a submitted name does is the item actions' part.
import { byId, el } from './dom.js';
import { escapeHtml, formatBytes, formatCount } from './format.js';
import { isRoot, selectedNode, state } from './store.js';
import { focusTree } from './tree_view.js';
import { word } from './words.js';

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

export function closeRename() {
  if (el.renameDialog.open) el.renameDialog.close();
}

/** Keeps the dialog open with the reason the name was refused, the box focused. */
export function showRenameError(text) {
  el.renameError.textContent = text;
  el.renameInput.focus();
}

/** Wires the rename form; `submit` gets the box's text exactly as typed. */
export function installRenameDialog(submit) {
  el.renameForm.addEventListener('submit', (event) => {
    event.preventDefault();
    submit(el.renameInput.value);
  });
  el.renameCancel.addEventListener('click', () => el.renameDialog.close());
  el.renameDialog.addEventListener('close', () => {
    if (!state.working) focusTree();
  });
}
