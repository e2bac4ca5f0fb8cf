// The scan flow: starting a scan from any source, stopping it, and one queued folder that waits
// until neither a scan nor a changing action runs.
import * as api from './api.js';
import { el } from './dom.js';
import { closeMenu, MenuClose } from './item_menu.js';
import { applyMeasureToTree } from './measure.js';
import { toast } from './notices.js';
import { scanOptionsForScan } from './scan_options.js';
import * as store from './store.js';
import { state } from './store.js';
import { loadChildren } from './tree.js';
import { focusTree } from './tree_view.js';

const { BUSY, CANCELLED, errorText } = api;

/** One folder waiting to be scanned once neither a scan nor an action is running. */
let pendingPath;

export async function runScan(path) {
  const trimmed = String(path ?? '').trim();
  if (trimmed === '' || state.scanning) return;
  el.pathInput.value = trimmed;
  closeMenu(MenuClose.KeepFocus);
  store.scanStarted(trimmed);
  try {
    const result = await api.startScan(trimmed, scanOptionsForScan());
    store.applyScan(result);
    el.pathInput.value = result.root.name;
    // A new tree comes in size order; the page may measure by space on disk.
    if (state.measure !== 'size') await applyMeasureToTree();
    // The progress view stays up until the first level is known.
    await loadChildren(result.root.id);
  } catch (error) {
    const text = errorText(error);
    if (text === CANCELLED) {
      if (pendingPath === undefined) toast('Scan stopped.');
    } else if (text === BUSY) {
      toast('Another scan or delete is still running.', 'error');
    } else {
      toast(text, 'error');
    }
  }
  store.scanEnded();
  focusTree();
  runPending();
}

/** A folder from outside (a second launch): scanned now, or queued behind what runs. */
export function requestScan(path) {
  if (typeof path !== 'string') return;
  if (state.scanning || state.working) {
    pendingPath = path;
    if (state.scanning) api.cancelScan().catch(() => {});
    return;
  }
  runScan(path);
}

export function runPending() {
  if (pendingPath === undefined || state.scanning || state.working) return;
  const path = pendingPath;
  pendingPath = undefined;
  runScan(path);
}

/** Every payload is kept; only a running scan shows it. */
export function onProgress(payload) {
  store.setProgress(payload);
}
