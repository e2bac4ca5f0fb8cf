// "Show in tree": from a list back to the size tree with the item selected and every folder
// above it open.
import * as api from './api.js';
import { toast } from './notices.js';
import { rowIndex } from './rows.js';
import * as store from './store.js';
import { state } from './store.js';
import { Expand, moveSelection, toggleNode } from './tree.js';

const { STALE, errorText } = api;

export async function showInTree(node) {
  const generation = state.generation;
  if (!node || generation === undefined) return;
  let chain;
  try {
    chain = await api.ancestors(generation, node.id);
  } catch (error) {
    const text = errorText(error);
    toast(text === STALE ? 'This item no longer exists.' : text, 'error');
    return;
  }
  if (state.generation !== generation || !Array.isArray(chain)) return;
  store.setView('tree');
  for (const id of chain) {
    if (!state.expanded.has(id)) await toggleNode(id, Expand.Open);
  }
  store.selectKey(node.id);
  let index = rowIndex(state.rows, node.id);
  if (index < 0) {
    // Past the first page of its folder, folded into the "smaller items" row.
    store.selectKey(chain.length > 0 ? chain[chain.length - 1] : state.root?.id);
    index = rowIndex(state.rows, state.selected);
    toast(`${node.name} is among the smaller items of its folder.`);
  }
  moveSelection(index);
}
