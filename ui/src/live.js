// Live updates: after a scan the native side watches the scanned folder and sends each change it
// found on disk as a "tree-changed" event carrying the delta; the tree, the treemap and the open
// list follow it as they follow a rescan, keeping the selection, the scroll position and the
// open folders. The "Live" switch turns the watching off (the native side then lets go of
// every watch) and on again; the status bar says which, and how much of the tree is covered
// when the system's watch limit was reached.
import { invoke, listen } from './api.js';
import { formatCount } from './format.js';
import { toast } from './notices.js';
import * as store from './store.js';
import { state } from './store.js';
import { applyChange } from './tree.js';

/** @typedef {{on: boolean, watching: boolean, waiting: number, watched: number, folders: number, rescans: number, localOnly?: boolean}} LiveStatus */

/** @type {LiveStatus} */
let live = { on: true, watching: false, waiting: 0, watched: 0, folders: 0, rescans: 0 };

/**
 * The status bar's words for the live updates of a shown tree ('' when none apply).
 * @param {LiveStatus} s
 */
export function liveText(s) {
  if (!s.on) return `Paused: ${formatCount(s.waiting)} ${s.waiting === 1 ? 'change' : 'changes'} waiting`;
  if (!s.watching) return '';
  const parts = ['Live'];
  if (s.folders > 0 && s.watched < s.folders)
    parts.push(`Live updates cover ${formatCount(s.watched)} of ${formatCount(s.folders)} folders.`);
  if (s.localOnly) parts.push('Changes made from other computers do not show here.');
  return parts.join(' · ');
}

/**
 * The selected row's item and the folders above it as the rows hold them (ids), or null when
 * the selection is no item of the tree.
 */
function selectedChain() {
  const key = state.selected;
  if (typeof key !== 'number') return null;
  const byId = new Map();
  for (const row of state.rows) if (row.kind === 'node') byId.set(row.node.id, row.node);
  const node = byId.get(key);
  if (!node) return null;
  const chain = [node.id];
  for (let up = node.parentId; up !== null && up !== undefined; up = byId.get(up)?.parentId) chain.push(up);
  return { node, chain };
}

/** Applies one change found on disk. */
export async function onTreeChanged(payload) {
  if (!payload || payload.generation !== state.generation || !payload.delta) return;
  const before = state.view === 'tree' ? selectedChain() : null;
  const removed = new Set(payload.delta.removed ?? []);
  await applyChange(payload.delta);
  if (before && before.chain.some((id) => removed.has(id))) {
    store.selectKey(undefined);
    toast(`“${before.node.name}” is gone from the disk; it is no longer selected.`);
  }
}

function showLive() {
  const box = document.getElementById('live-status');
  const toggle = /** @type {HTMLInputElement|null} */ (document.getElementById('live-toggle'));
  const shown = state.root && !state.scanning ? liveText(live) : '';
  if (box && box.textContent !== shown) box.textContent = shown;
  if (toggle) {
    toggle.checked = live.on;
    toggle.disabled = false;
  }
}

function setStatus(next) {
  if (next && typeof next === 'object') live = { ...live, ...next };
  showLive();
}

export async function installLive() {
  const toggle = /** @type {HTMLInputElement|null} */ (document.getElementById('live-toggle'));
  toggle?.addEventListener('change', async () => {
    toggle.disabled = true;
    try {
      setStatus(await invoke('set_live', { on: toggle.checked }));
    } catch (error) {
      toast(String(error), 'error');
      showLive();
    }
  });
  store.subscribe(showLive);
  await listen('tree-changed', (payload) => {
    onTreeChanged(payload);
  }).catch(() => {});
  await listen('live-status', setStatus).catch(() => {});
  try {
    setStatus(await invoke('live_status'));
  } catch {
    // A native side without live updates: the switch has nothing to turn.
    if (toggle) toggle.closest('label')?.setAttribute('hidden', '');
  }
}
