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

/** Called with each finished scan's result (the scan history keeps it). */
const finishedListeners = [];
export function onScanFinished(listener) {
  finishedListeners.push(listener);
}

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
    for (const listener of finishedListeners) listener(result);
    el.pathInput.value = result.root.name;
    // A new tree comes in size order; the page may measure by space on disk.
    if (state.measure !== 'size') await applyMeasureToTree();
    // The progress view stays up until the first level is known.
    await loadChildren(result.root.id);
  } catch (error) {
    const text = errorText(error);
    if (text === CANCELLED) {
      // The box names what is on screen again, not the folder whose scan was given up.
      if (state.root) el.pathInput.value = String(state.root.name);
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

/** Escape anywhere stops a running scan, as the Stop button does. */
export function installScanKeys() {
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !state.scanning || event.defaultPrevented) return;
    event.preventDefault();
    api.cancelScan().catch(() => {});
  });
}

/**
 * Shows the scan the program holds, as a finished scan is shown: for a page opened after it
 * (a reload, a second tab) and for the way back from the drive grid. False when none is held
 * or a scan runs.
 */
export async function showStoredScan() {
  if (state.scanning) return false;
  let result;
  try {
    result = await api.storedScan();
  } catch (error) {
    toast(errorText(error), 'error');
    return false;
  }
  if (!result || typeof result !== 'object' || !result.root || state.scanning) return false;
  store.applyScan(result);
  el.pathInput.value = String(result.root.name);
  if (state.measure !== 'size') await applyMeasureToTree();
  await loadChildren(result.root.id);
  focusTree();
  return true;
}
