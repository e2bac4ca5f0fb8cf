// The toolbar's measure switch: shares, percentages and the tree's order follow either the
// files' lengths or the space they take on the drive. Switching re-sorts the stored tree on the
// native side (no rescan) and reloads the open folders' pages in the new order, keeping the
// open folders and the selection.
import * as api from './api.js';
import { el } from './dom.js';
import { toast } from './notices.js';
import { Measure } from './rows.js';
import * as store from './store.js';
import { state } from './store.js';
import { reloadOpenFolders } from './tree.js';

const { STALE, errorText } = api;

function syncMeasureSwitch() {
  for (const button of el.measureSwitch.querySelectorAll('[data-measure]')) {
    button.setAttribute('aria-checked', String(button.dataset.measure === state.measure));
  }
}

/** Asks the native side to keep the current tree in the page's measure. */
export async function applyMeasureToTree() {
  if (state.generation === undefined) return;
  try {
    await api.setMeasure(state.generation, state.measure);
  } catch (error) {
    const text = errorText(error);
    if (text !== STALE) toast(text, 'error');
  }
}

let switching = Promise.resolve();

export function setMeasure(measure) {
  if (measure !== Measure.Size && measure !== Measure.Allocated) return switching;
  switching = switching.then(async () => {
    if (measure === state.measure) return;
    store.setMeasure(measure);
    syncMeasureSwitch();
    if (state.root && !state.scanning) {
      await applyMeasureToTree();
      await reloadOpenFolders();
    }
  });
  return switching;
}

export function installMeasureSwitch() {
  syncMeasureSwitch();
  el.measureSwitch.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-measure]') : null;
    if (button) setMeasure(button.dataset.measure);
  });
  // Arrow keys move between the two choices, as in any radio group.
  el.measureSwitch.addEventListener('keydown', (event) => {
    if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
    event.preventDefault();
    const next = state.measure === Measure.Size ? Measure.Allocated : Measure.Size;
    setMeasure(next).then(() => el.measureSwitch.querySelector(`[data-measure="${next}"]`)?.focus());
  });
}
