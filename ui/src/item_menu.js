// The item menu: opened on a row by the pointer or the keyboard, entries enabled by what the
// selected item and the page allow, closed by any press outside it.
import { el } from './dom.js';
import { placeMenu } from './place.js';
import { idle, isRoot, selectedNode, state } from './store.js';
import { isListRestoreScroll } from './list_view.js';
import { focusTree, isRestoreScroll } from './tree_view.js';

/** Where the keyboard focus goes when the menu closes. */
export const MenuClose = Object.freeze({ FocusTree: 'focus-tree', KeepFocus: 'keep-focus' });

/** The entry buttons, in order: the eight item actions, then Copy path. */
export function menuButtons() {
  return [...el.itemMenu.querySelectorAll('button[role="menuitem"]')];
}

function enabledMenuButtons() {
  return menuButtons().filter((button) => !button.disabled);
}

/** Opens the menu at window coordinates (pixels) for the selected item. */
export function openMenu(x, y) {
  const node = selectedNode();
  if (!node) return;
  const free = idle();
  const notRoot = !isRoot(node);
  const enabled = {
    reveal: true,
    rescan: Boolean(node.isDir) && free,
    cut: notRoot && free,
    copy: true,
    rename: notRoot && free,
    delete: notRoot && free,
    'delete-permanent': notRoot && free,
    properties: true,
    'copy-path': true,
  };
  for (const button of menuButtons()) {
    const on = Boolean(enabled[button.dataset.action]);
    button.disabled = !on;
    button.setAttribute('aria-disabled', String(!on));
  }
  const menu = el.itemMenu;
  menu.hidden = false;
  menu.style.left = '0px';
  menu.style.top = '0px';
  const box = menu.getBoundingClientRect();
  const place = placeMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  enabledMenuButtons()[0]?.focus();
}

/** The keyboard's way in: just right of the selected row's left edge, at its bottom. */
export function openMenuAtSelection() {
  if (state.selected === undefined) return;
  const row = document.getElementById(`row-${state.selected}`);
  if (!row) return;
  const box = row.getBoundingClientRect();
  openMenu(box.left + 40, box.bottom);
}

export function closeMenu(focus) {
  if (el.itemMenu.hidden) return;
  el.itemMenu.hidden = true;
  if (focus === MenuClose.FocusTree) focusTree();
}

function focusMenuEntry(pick) {
  const entries = enabledMenuButtons();
  if (entries.length === 0) return;
  const at = entries.indexOf(document.activeElement);
  entries[pick(at, entries.length)].focus();
}

/** Wires the menu; `runAction` carries out an entry's action by its name. */
export function installItemMenu(runAction) {
  el.itemMenu.addEventListener('mousedown', (event) => {
    // Keep the focus on the entry; a press on a disabled entry or the margin does nothing.
    event.preventDefault();
  });

  el.itemMenu.addEventListener('click', (event) => {
    const button = event.target.closest('button[role="menuitem"]');
    if (!button || button.disabled) return;
    closeMenu(MenuClose.FocusTree);
    runAction(button.dataset.action);
  });

  el.itemMenu.addEventListener('keydown', (event) => {
    switch (event.key) {
      case 'ArrowDown':
        focusMenuEntry((at, n) => (at + 1) % n);
        break;
      case 'ArrowUp':
        focusMenuEntry((at, n) => (at <= 0 ? n - 1 : at - 1));
        break;
      case 'Home':
        focusMenuEntry(() => 0);
        break;
      case 'End':
        focusMenuEntry((at, n) => n - 1);
        break;
      case 'Escape':
      case 'Tab':
        closeMenu(MenuClose.FocusTree);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  });

  document.addEventListener(
    'pointerdown',
    (event) => {
      if (!el.itemMenu.hidden && !el.itemMenu.contains(event.target)) closeMenu(MenuClose.KeepFocus);
    },
    true,
  );
  window.addEventListener('blur', () => closeMenu(MenuClose.KeepFocus));
  window.addEventListener('resize', () => closeMenu(MenuClose.KeepFocus));
  el.main.addEventListener(
    'scroll',
    (event) => {
      if (!isRestoreScroll(event) && !isListRestoreScroll(event)) closeMenu(MenuClose.KeepFocus);
    },
    true,
  );
}
