// The document's fixed elements, looked up once at load so that a broken document fails at once
// rather than on first use.

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`#${id} missing from index`);
  return element;
}

export const el = {
  main: byId('main'),
  scanForm: byId('scan-form'),
  driveSelect: byId('drive-select'),
  pathInput: byId('path-input'),
  scanBtn: byId('scan-btn'),
  homeBtn: byId('home-btn'),
  revealBtn: byId('reveal-btn'),
  rescanBtn: byId('rescan-btn'),
  deleteBtn: byId('delete-btn'),
  menuToggle: byId('menu-toggle'),
  measureSwitch: byId('measure-switch'),
  status: byId('status'),
  statusPath: byId('status-path'),
  about: byId('about'),
  toasts: byId('toasts'),
  confirmDialog: byId('confirm-dialog'),
  renameDialog: byId('rename-dialog'),
  renameForm: byId('rename-form'),
  renameInput: byId('rename-input'),
  renameError: byId('rename-error'),
  itemMenu: byId('item-menu'),
  renameCancel: byId('rename-cancel'),
};
