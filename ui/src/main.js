// The page's start-up: the handlers of every part are installed, then the start-up sequence
// talks to the native side. Each concern lives in its own module (tree, actions, item menu,
// dialogs, drives, progress, ...); this one only wires them.
import './style.css';
import * as api from './api.js';
import { revealSelected } from './actions.js';
import { installRenameDialog } from './dialogs.js';
import { el } from './dom.js';
import { installItemMenu } from './item_menu.js';
import { installLists, runItemAction } from './lists.js';
import { installMeasureSwitch } from './measure.js';
import { installMenuToggle, refreshMenuStatus } from './menu_toggle.js';
import { showStartupNotice, toast } from './notices.js';
import { onProgress, requestScan, runScan } from './scan.js';
import { state } from './state.js';
import { installHeaderScroll } from './tree.js';
import { installTreeInput } from './tree_input.js';
import { installTreemap } from './treemap.js';
import { loadDrives } from './views.js';
import { applyWords, setWords } from './words.js';

const { errorText } = api;

function installToolbar() {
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
    if (state.root) state.lastScan = { path: String(state.root.name), allocated: state.root.allocated };
    state.root = undefined;
    state.generation = undefined;
    state.selected = undefined;
    state.rows = [];
    el.driveSelect.value = '';
    loadDrives();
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
  await Promise.all([loadDrives(), refreshMenuStatus()]);
  let target;
  try {
    target = await api.takeLaunchTarget();
  } catch {
    target = undefined;
  }
  if (typeof target === 'string' && target !== '') await runScan(target);
}

installItemMenu(runItemAction);
installLists();
installMenuToggle();
installToolbar();
installRenameDialog();
installTreeInput();
installTreemap();
installHeaderScroll();
boot();
