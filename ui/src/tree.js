// The size tree's controller: opening and closing folders, loading their pages, applying what a
// change of the stored tree answered, the re-sort of the whole tree, and moving the selection.
// It asks the native side and hands what comes back to the store; the tree view draws it.
import * as api from './api.js';
import { toast } from './notices.js';
import * as store from './store.js';
import { keyIndex, state } from './store.js';
import { focusTree, scrollRowIntoView } from './tree_view.js';

/** @typedef {import('./records.js').TreeDelta} TreeDelta */

const { STALE, errorText } = api;

/** What `toggleNode` does with a folder. */
export const Expand = Object.freeze({ Open: 'open', Close: 'close', Toggle: 'toggle' });

// Pages come in the order the native tree keeps unless the page measures otherwise.
function byMeasure() {
  return state.measure === 'size' ? undefined : state.measure;
}

// Calls under way, shared by whoever asks the same while they run, by tree version and key.
const inFlight = new Map();

function sharedCall(key, run) {
  const full = `${state.generation}:${state.treeVersion}:${key}`;
  if (inFlight.has(full)) return inFlight.get(full);
  const call = run().finally(() => inFlight.delete(full));
  inFlight.set(full, call);
  return call;
}

/**
 * Loads the first page of the folder `id` once. An answer that arrives after the tree held
 * changed (a delta, a re-sort) may list what is gone: it is dropped and the page asked again.
 */
export async function loadChildren(id, hint = -1) {
  for (let tries = 0; tries < 5; tries += 1) {
    const generation = state.generation;
    const version = state.treeVersion;
    if (generation === undefined || state.pages.has(id)) return;
    const done = await sharedCall(id, async () => {
      let page;
      try {
        page = await api.children(generation, id, undefined, byMeasure());
      } catch (error) {
        if (state.generation !== generation) return true;
        if (state.treeVersion !== version) return false;
        store.pageFailed(id, hint);
        const text = errorText(error);
        if (text !== STALE) toast(text, 'error');
        return true;
      }
      if (state.generation !== generation) return true;
      if (state.treeVersion !== version) return false;
      store.pageLoaded(id, page, hint);
      return true;
    });
    if (done) return;
  }
}

/**
 * Asks for a fresh first page of each folder named, in place of the one held (whose rows stay on
 * screen meanwhile), one after the other.
 */
export async function refreshFirstPages(ids) {
  for (const id of ids) {
    for (let tries = 0; tries < 5; tries += 1) {
      const generation = state.generation;
      const version = state.treeVersion;
      if (generation === undefined || !state.pages.has(id)) break;
      let page;
      try {
        page = await api.children(generation, id, undefined, byMeasure());
      } catch (error) {
        if (state.generation !== generation || state.treeVersion !== version) continue;
        store.pageFailed(id);
        const text = errorText(error);
        if (text !== STALE) toast(text, 'error');
        break;
      }
      if (state.generation !== generation) break;
      if (state.treeVersion !== version) continue;
      store.pageLoaded(id, page);
      break;
    }
  }
}

/**
 * Applies what a change of the stored tree answered: the rows change at once from the delta,
 * and only folders it cannot order are asked for again. `select`: the selection wanted after it.
 * @param {TreeDelta|null|undefined} delta
 */
export async function applyChange(delta, select) {
  const refetch = store.applyTreeDelta(delta, select);
  // Folders open and shown whose page is not held (their load was overtaken by the change).
  const missing = state.rows.filter((row) => row.kind === 'node' && row.loading).map((row) => row.node.id);
  await Promise.all([refreshFirstPages(refetch), ...missing.map((id) => loadChildren(id))]);
}

/**
 * Shows the next page of the folder `parentId` in place of its "more" row: the following
 * children in size order, and a new "more" row for what is still left.
 */
export async function loadMore(parentId) {
  const generation = state.generation;
  const version = state.treeVersion;
  const page = state.pages.get(parentId);
  if (generation === undefined || !page || !(page.moreCount > 0)) return;
  await sharedCall(`more-${parentId}`, async () => {
    const hint = store.setMoreLoading(parentId, true);
    const shown = page.items.length;
    let next;
    try {
      next = await api.children(generation, parentId, shown, byMeasure());
    } catch (error) {
      if (state.generation !== generation || state.treeVersion !== version) return;
      store.setMoreLoading(parentId, false, hint);
      const text = errorText(error);
      if (text !== STALE) toast(text, 'error');
      return;
    }
    if (state.generation !== generation || state.treeVersion !== version || state.pages.get(parentId) !== page) return;
    const items = Array.isArray(next.items) ? next.items : [];
    const merged = {
      items: page.items.concat(items),
      moreCount: next.moreCount,
      moreSize: next.moreSize,
      moreAllocated: next.moreAllocated,
    };
    store.morePageLoaded(parentId, merged, shown, hint);
  });
}

/** Opens, closes or toggles the folder `id`; opening loads its page the first time. */
export async function toggleNode(id, how = Expand.Toggle) {
  const opening = how === Expand.Toggle ? !state.expanded.has(id) : how === Expand.Open;
  const hint = keyIndex(id);
  if (opening) {
    store.expand(id, hint);
    focusTree();
    await loadChildren(id, hint);
  } else {
    store.collapse(id, hint);
  }
  focusTree();
}

/** Loads further pages of the folder `id` until it shows at least `shown` children again. */
async function loadShown(id, shown) {
  let page = state.pages.get(id);
  while (page && page.moreCount > 0 && page.items.length < shown) {
    await loadMore(id);
    if (state.pages.get(id) === page) break; // it failed; the pages so far stand
    page = state.pages.get(id);
  }
  return page;
}

/**
 * The whole tree in a new order (the measure switched): the open folders' pages asked again,
 * breadth first, each with as many of its children as were shown before, then taken at once.
 */
export async function reloadOpenFolders() {
  const generation = state.generation;
  const root = state.root;
  if (generation === undefined || !root) return;
  const before = state.pages;
  const pages = new Map();
  const queue = [root.id];
  for (let head = 0; head < queue.length; head += 1) {
    const id = queue[head];
    if (!state.expanded.has(id)) continue;
    let page;
    try {
      page = await api.children(generation, id, undefined, byMeasure());
      const want = before.get(id)?.items?.length ?? 0;
      while (page.moreCount > 0 && page.items.length < want) {
        const next = await api.children(generation, id, page.items.length, byMeasure());
        const items = Array.isArray(next.items) ? next.items : [];
        if (items.length === 0) break;
        page = { items: page.items.concat(items), moreCount: next.moreCount, moreSize: next.moreSize, moreAllocated: next.moreAllocated };
      }
    } catch (error) {
      if (state.generation !== generation) return;
      const text = errorText(error);
      if (text !== STALE) toast(text, 'error');
      continue;
    }
    if (state.generation !== generation) return;
    pages.set(id, page);
    for (const item of page.items) if (item.isDir) queue.push(item.id);
  }
  if (state.generation !== generation) return;
  store.replaceTree(state.root, pages);
}

// --- selection ---------------------------------------------------------------------------------

/** Selects the row with this key; `index`, where known (the row element's place), spares a search. */
export function selectRow(key, index = -1) {
  store.selectKey(key, index);
  focusTree();
}

/** Selects the row at index `target`, clamped to the rows, and scrolls to it. */
export function moveSelection(target) {
  const rows = state.rows;
  if (rows.length === 0) return;
  const i = Math.min(Math.max(target, 0), rows.length - 1);
  // Scrolled first, so that the rows are drawn once, at the new offset.
  scrollRowIntoView(i);
  store.selectAt(i);
  focusTree();
}

/** Index of the folder row that holds the row at `index`, or -1 for a top row. */
export function parentIndex(index) {
  const rows = state.rows;
  const depth = rows[index]?.depth ?? 0;
  for (let i = index - 1; i >= 0; i -= 1) {
    if (rows[i].depth < depth) return i;
  }
  return -1;
}

/** The record of the row at `index`, or undefined for a "more" row. */
export function nodeAt(index) {
  const row = state.rows[index];
  return row?.kind === 'node' ? row.node : undefined;
}
