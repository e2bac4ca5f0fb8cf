// The line over a drive that was walked because its file table can only be read by an
// administrator, with the button that starts the program again that way on the same folder.
import * as api from './api.js';
import { byId } from './dom.js';
import { toast } from './notices.js';
import { state } from './store.js';

export const ELEVATE_TEXT = 'Faster scans of whole drives are available when Quendrile runs as administrator.';

const line = byId('elevate-notice');
const button = byId('elevate-btn');

/** Shown with a finished tree whose scan said a faster one needs an elevated process. */
export function renderElevateNotice() {
  line.hidden = !(state.fastScanNeedsAdmin && state.root && !state.scanning);
}

export function installElevateNotice() {
  byId('elevate-text').textContent = ELEVATE_TEXT;
  button.addEventListener('click', async () => {
    if (!state.root) return;
    button.disabled = true;
    try {
      // This copy ends once the elevated one has started; nothing more happens here then.
      await api.restartElevated(String(state.root.name));
    } catch (error) {
      toast(api.errorText(error), 'error');
    }
    button.disabled = false;
  });
}
