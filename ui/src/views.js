// The main area shows one of three views, chosen from the state: the progress view while a scan
// runs, else the size tree (or one of the lists beside it) when there is one, else the drive grid.
import * as api from './api.js';
import { fillDriveSelect, renderDrives } from './drives.js';
import { toast } from './notices.js';
import { renderProgress } from './progress.js';
import { state } from './state.js';
import { renderStatus, updateToolbar } from './status.js';
import { renderList, syncTabs } from './lists.js';
import { renderTree } from './tree.js';
import { renderTreemap } from './treemap.js';

export function render() {
  renderStatus();
  syncTabs();
  if (state.scanning) renderProgress();
  else if (state.root && state.view !== 'tree') renderList();
  else if (state.root) renderTree();
  else renderDrives();
  renderTreemap();
  // Last: the toolbar reads the selected node from the rows that renderTree just rebuilt.
  updateToolbar();
}

/** Lists the drives (a failure keeps the previous list) and shows them. */
export async function loadDrives() {
  try {
    const drives = await api.listDrives();
    state.drives = Array.isArray(drives) ? drives : [];
  } catch (error) {
    toast(api.errorText(error), 'error');
  }
  fillDriveSelect();
  render();
}
