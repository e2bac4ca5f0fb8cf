// The toolbar's enabled states and the status bar's text, both drawn from the state.
import { el } from './dom.js';
import { markWaitingActions } from './partial_tree.js';
import { progressCounts } from './progress.js';
import { driveOfPath, formatBytes, formatCount, onDiskText, systemSpaceText } from './format.js';
import { idle, isRoot, selectedNode, state } from './store.js';

export function updateToolbar() {
  const node = selectedNode();
  el.revealBtn.disabled = !node || !idle();
  el.rescanBtn.disabled = !node || !node.isDir || !idle();
  el.deleteBtn.disabled = !node || isRoot(node) || !idle();
  markWaitingActions([el.revealBtn, el.rescanBtn, el.deleteBtn]);
  el.homeBtn.disabled = state.scanning;
  el.driveSelect.disabled = state.scanning;
  el.pathInput.disabled = state.scanning;
  const scanText = state.scanning ? 'Stop' : 'Scan';
  // Written only on a change: each write would lay the toolbar out again, on every key press.
  if (el.scanBtn.textContent !== scanText) el.scanBtn.textContent = scanText;
  el.scanBtn.classList.toggle('btn-stop', state.scanning);
}

export function renderStatus() {
  let text;
  if (state.working && state.workText) {
    text = state.workText;
  } else if (state.scanning) {
    text = state.progress ? `Scanning… ${progressCounts(state.progress)}` : 'Scanning…';
  } else if (state.root) {
    const r = state.root;
    text =
      `${r.name} — ${formatBytes(r.size)} in ${formatCount(r.files)} files and ${formatCount(r.dirs)} folders · ` +
      onDiskText(r.allocated, driveOfPath(r.name, state.drives)) +
      systemSpaceText(r);
  } else {
    text = `${state.drives.length} drives`;
  }
  if (el.status.textContent !== text) {
    el.status.textContent = text;
    // The line may be cut at the window's edge; all of it shows on hover.
    el.status.title = text;
  }
  // The selected item's path belongs to the tree; the tree writes it when it draws.
  if (!state.root || state.scanning) showStatusPath('');
}

/**
 * The selected item's path beside the status: cut in the middle when it does not fit, so both
 * its start (the drive or scanned folder) and its end (the item's name) stay in view. The
 * folder part gives way first; the name is cut only when it alone is too wide.
 */
export function showStatusPath(text) {
  const box = el.statusPath;
  if (box.title === text && box.dataset.path === text) return;
  box.dataset.path = text;
  box.title = text;
  if (text === '') {
    box.replaceChildren();
    return;
  }
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  const head = document.createElement('span');
  head.className = 'path-head';
  const tail = document.createElement('span');
  tail.className = 'path-tail';
  // A root such as "/" or "C:\" has nothing after its separator: all of it is the tail.
  const split = cut >= 0 && cut < text.length - 1 ? cut + 1 : 0;
  head.textContent = text.slice(0, split);
  tail.textContent = text.slice(split);
  box.replaceChildren(head, tail);
}
