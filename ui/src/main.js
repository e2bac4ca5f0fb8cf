// The page's start-up: the handlers of every part are installed, the renderer follows the store,
// then the start-up sequence talks to the native side. Each concern lives in its own module
// (the store, the views, the controllers of the tree, the actions, the lists, ...); this one
// only wires them.
import './style.css';
import * as api from './api.js';
import { renameSelected, revealSelected } from './actions.js';
import { installRenameDialog } from './dialogs.js';
import { el } from './dom.js';
import { fillDriveSelect } from './drives.js';
import { installItemMenu } from './item_menu.js';
import { installLists, runItemAction } from './lists.js';
import { installLive } from './live.js';
import { installMeasureSwitch } from './measure.js';
import { installMenuToggle, refreshMenuStatus } from './menu_toggle.js';
import { showStartupNotice, toast } from './notices.js';
import { render } from './render.js';
import { installBanner } from './banner.js';
import { installElevateNotice } from './elevate.js';
import { installCompare } from './compare.js';
import { installHistory, keepFinishedScan } from './history.js';
import { installPropertiesPanel } from './dialogs.js';
import { installScanKeys, onProgress, onScanFinished, requestScan, runScan, showStoredScan } from './scan.js';
import { installScanOptions, loadScanOptions } from './scan_options.js';
import * as store from './store.js';
import { state } from './store.js';
import { installTreeInput } from './tree_input.js';
import { installHeaderScroll } from './tree_view.js';
import { installTreemap } from './treemap.js';
import { applyWords, setWords } from './words.js';

const { errorText } = api;

/** Lists the drives (a failure keeps the previous list) and shows them. */
async function loadDrives() {
  try {
    store.setDrives(await api.listDrives());
  } catch (error) {
    toast(errorText(error), 'error');
  }
  fillDriveSelect();
  render();
}

function installToolbar() {
  installScanOptions(el.scanForm);
  el.scanForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (state.scanning) {
      api.cancelScan().catch(() => {});
      return;
    }
    runScan(el.pathInput.value);
  });

  el.driveSelect.addEventListener('change', () => {
    const value = el.driveSelect.value;
    if (value !== '') runScan(value);
  });

  el.homeBtn.addEventListener('click', () => {
    store.leaveTree();
    el.driveSelect.value = '';
    loadDrives();
  });

  // The drive grid keeps the tree just left one click away: the program still holds it.
  el.main.addEventListener('click', async (event) => {
    const back = event.target instanceof Element ? event.target.closest('.back-btn') : null;
    if (!back || state.scanning) return;
    back.disabled = true;
    if (!(await showStoredScan())) {
      back.disabled = false;
      toast('That scan is no longer held. Scan the folder again.', 'error');
    }
  });

  el.revealBtn.addEventListener('click', () => revealSelected());
  // Through the lists' runner, so that an open list follows the change.
  el.rescanBtn.addEventListener('click', () => runItemAction('rescan'));
  el.deleteBtn.addEventListener('click', (event) => runItemAction(event.shiftKey ? 'delete-permanent' : 'delete'));
  installMeasureSwitch();
}

async function loadWords() {
  try {
    if (!setWords(await api.platformWords())) toast('The desktop words could not be read.', 'error');
  } catch (error) {
    toast(errorText(error), 'error');
  }
  applyWords(document);
}

async function showAppInfo() {
  try {
    const info = await api.appInfo();
    el.about.textContent = `${info.name} v${info.version} · ${info.copyright}`;
    document.title = `${info.name} ${info.version}`;
    showStartupNotice(info.notice);
  } catch (error) {
    toast(errorText(error), 'error');
  }
}

async function boot() {
  // The words travel beside app_info: both are in place before anything that names a facility
  // of the desktop is shown.
  await Promise.all([showAppInfo(), loadWords()]);
  await api.onProgress(onProgress).catch(() => {});
  await api.onOpenPath(requestScan).catch(() => {});
  await installLive();
  await Promise.all([loadDrives(), refreshMenuStatus(), loadScanOptions()]);
  let target;
  try {
    target = await api.takeLaunchTarget();
  } catch {
    target = undefined;
  }
  if (typeof target === 'string' && target !== '') await runScan(target);
  // A page opened after a scan (a reload, a second tab) shows what the program holds.
  else await showStoredScan();
}

store.subscribe(render);
installItemMenu(runItemAction);
installLists();
installMenuToggle();
installToolbar();
installRenameDialog(renameSelected);
installTreeInput();
installTreemap();
installHeaderScroll();
installScanKeys();
installBanner();
installElevateNotice();
installPropertiesPanel();
installHistory();
installCompare();
onScanFinished(keepFinishedScan);
boot();
