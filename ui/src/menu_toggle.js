// The toolbar's switch for the "Analyze with Quendrile" entry in the file manager's menu.
import * as api from './api.js';
import { el } from './dom.js';
import { toast } from './notices.js';
import { word } from './words.js';

const { errorText } = api;

/** Checked, mixed and the tooltip by the status: "enabled", "disabled" or "stale". */
export function showMenuStatus(status) {
  const toggle = el.menuToggle;
  toggle.checked = status === 'enabled';
  toggle.indeterminate = status === 'stale';
  if (status === 'stale') toggle.title = 'The entry points to another Quendrile copy — click to repair';
  else toggle.removeAttribute('title');
}

export async function refreshMenuStatus() {
  try {
    showMenuStatus(await api.contextMenuStatus());
  } catch (error) {
    el.menuToggle.disabled = true;
    toast(errorText(error), 'error');
  }
}

export function installMenuToggle() {
  el.menuToggle.addEventListener('change', async () => {
    const toggle = el.menuToggle;
    const wanted = toggle.checked;
    toggle.disabled = true;
    try {
      showMenuStatus(await api.setContextMenu(wanted));
      toast(wanted ? word('menuEntryAdded') : word('menuEntryRemoved'));
    } catch (error) {
      toast(errorText(error), 'error');
      await refreshMenuStatus();
    }
    toggle.disabled = false;
  });
}
