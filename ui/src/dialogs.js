// The two modal dialogs: the delete confirmation and the rename box. They ask and show; what a
// confirmed delete or a submitted name does is the item actions' part.
import { byId, el } from './dom.js';
import { escapeHtml, formatBytes, formatCount, formatDate } from './format.js';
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
  // Named as it is on disk: its spaces, leading or doubled, stay visible (see .shown-name).
  const item = byId('rename-item');
  const shown = document.createElement('strong');
  shown.className = 'shown-name';
  shown.textContent = name;
  item.replaceChildren(node.isDir ? 'Folder ' : 'File ', shown);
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

// --- the in-page Properties panel ---------------------------------------------------------------

/** The panel's lines: label and text, in the order shown; what the record lacks is left out. */
export function propertyLines(p) {
  const lines = [
    ['Path', String(p.path ?? '')],
    ['Kind', p.isDir ? 'Folder' : 'File'],
    ['Size', `${formatBytes(p.size ?? 0)} (${formatCount(p.size ?? 0)} bytes)`],
    ['On disk', `${formatBytes(p.allocated ?? 0)} (${formatCount(p.allocated ?? 0)} bytes)`],
  ];
  if (p.isDir) {
    lines.push(['Contains', `${formatCount(p.files ?? 0)} files, ${formatCount(p.dirs ?? 0)} folders`]);
    if (p.error) lines.push(['Note', 'Some folders inside could not be read; the totals leave them out.']);
  }
  lines.push(['Modified', typeof p.modified === 'number' ? formatDate(p.modified) : 'Unknown']);
  if (typeof p.permissions === 'string') lines.push(['Permissions', p.permissions]);
  if (typeof p.owner === 'string') lines.push(['Owner', p.owner]);
  if (typeof p.group === 'string') lines.push(['Group', p.group]);
  if (Array.isArray(p.attributes)) lines.push(['Attributes', p.attributes.length ? p.attributes.join(', ') : 'None']);
  if (typeof p.detailsError === 'string') lines.push(['Details', `Could not be read: ${p.detailsError}`]);
  return lines;
}

/** Shows an item's properties in the page; `note` says why the desktop's own window is not used. */
export function showPropertiesPanel(props, note) {
  const dialog = byId('properties-dialog');
  const noteLine = byId('properties-note');
  noteLine.textContent = note || '';
  noteLine.hidden = !note;
  const list = byId('properties-list');
  const parts = [];
  for (const [label, text] of propertyLines(props)) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = text;
    if (label === 'Path') dd.className = 'shown-name';
    parts.push(dt, dd);
  }
  list.replaceChildren(...parts);
  if (!dialog.open) dialog.showModal();
}

export function installPropertiesPanel() {
  byId('properties-dialog').addEventListener('close', () => {
    if (!state.working) focusTree();
  });
}
