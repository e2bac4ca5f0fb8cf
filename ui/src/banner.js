// The banner over a tree whose totals leave something out: how many folders could not be read,
// and a list of them, each a way to that folder in the tree. The "!" marks in the rows say where;
// the banner says that the numbers above them are short at all.
import * as api from './api.js';
import { byId } from './dom.js';
import { formatCount } from './format.js';
import { toast } from './notices.js';
import { showInTree } from './show_in_tree.js';
import * as store from './store.js';
import { state } from './store.js';

/** How many of the folders the list shows; the count is of all of them. */
export const UNREAD_LIST_LIMIT = 500;

const banner = byId('scan-banner');
const bannerText = byId('scan-banner-text');
const listButton = byId('scan-banner-list');
const dialog = byId('unread-dialog');

/** The banner's sentence for `count` folders (undefined while the count is being asked). */
export function bannerSentence(count) {
  const base = 'Some folders could not be read; the totals leave them out.';
  if (count === undefined) return base;
  return `${base} ${formatCount(count)} ${count === 1 ? 'folder' : 'folders'}.`;
}

/** Draws the banner from the state: shown with a tree whose root total is incomplete. */
export function renderBanner() {
  const show = Boolean(state.root?.error) && !state.scanning;
  banner.hidden = !show;
  if (!show) return;
  const entry = state.unread;
  const current = entry && entry.generation === state.generation && entry.changes === state.treeChanges;
  const text = bannerSentence(current ? entry.count : undefined);
  if (bannerText.textContent !== text) bannerText.textContent = text;
  listButton.disabled = !current || !(entry.count > 0);
}

// The count follows the tree: asked again after every change of it (a rescan may read them now).
let asked;

async function askUnread() {
  const root = state.root;
  if (!root?.error || state.scanning || state.generation === undefined) return;
  const key = `${state.generation}:${state.treeChanges}`;
  if (asked === key) return;
  asked = key;
  const generation = state.generation;
  const changes = state.treeChanges;
  try {
    const answer = await api.unreadFolders(generation, root.id, UNREAD_LIST_LIMIT);
    if (state.generation !== generation || state.treeChanges !== changes) return;
    store.setUnread({ generation, changes, count: Number(answer?.count ?? 0), items: answer?.items ?? [] });
  } catch (error) {
    asked = undefined;
    toast(api.errorText(error), 'error');
  }
}

function openList() {
  const entry = state.unread;
  if (!entry || entry.generation !== state.generation) return;
  const note = byId('unread-note');
  const shown = entry.items.length;
  note.textContent =
    shown < entry.count
      ? `The first ${formatCount(shown)} of ${formatCount(entry.count)}. Pick one to show it in the tree.`
      : 'Pick one to show it in the tree.';
  const items = entry.items.map((item) => {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'unread-item shown-name';
    button.textContent = String(item.path);
    button.addEventListener('click', () => {
      dialog.close();
      showInTree({ id: item.id, name: item.name });
    });
    li.append(button);
    return li;
  });
  byId('unread-list').replaceChildren(...items);
  dialog.showModal();
}

export function installBanner() {
  store.subscribe(() => {
    askUnread();
  });
  listButton.addEventListener('click', openList);
}
