// The page drawn from the state, after every change: the status bar, the views' tabs, the main
// area (the scan view while a scan runs, else the size tree or one of the lists beside it
// when there is a tree, else the drive grid), the treemap pane and the toolbar. Reads the state,
// never writes it.
import { renderBanner } from './banner.js';
import { renderDrives } from './drives.js';
import { renderElevateNotice } from './elevate.js';
import { renderList, syncTabs } from './list_view.js';
import { leaveScanView, renderScanView } from './partial_tree.js';
import { state } from './store.js';
import { renderStatus, updateToolbar } from './status.js';
import { renderTree } from './tree_view.js';
import { renderTreemap } from './treemap.js';

export function render() {
  renderStatus();
  renderBanner();
  renderElevateNotice();
  syncTabs();
  if (!state.scanning) leaveScanView();
  if (state.scanning) renderScanView();
  else if (state.root && state.view !== 'tree') renderList();
  else if (state.root) renderTree();
  else renderDrives();
  renderTreemap();
  // Last: the toolbar reads the selected node from the rows.
  updateToolbar();
}
