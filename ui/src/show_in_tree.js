// "Show in tree": from a list back to the size tree with the item selected and every folder
// above it open.
import * as api from './api.js';
import { toast } from './notices.js';
import { state } from './state.js';
import { Expand, moveSelection, toggleNode } from './tree.js';
import { rowIndex } from './view.js';
import { render } from './views.js';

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
  state.view = 'tree';
  state.listNode = undefined;
  render();
  for (const id of chain) {
    if (!state.expanded.has(id)) await toggleNode(id, Expand.Open);
  }
  state.selected = node.id;
  render();
  let index = rowIndex(state.rows, node.id);
  if (index < 0) {
    // Past the first page of its folder, folded into the "smaller items" row.
    state.selected = chain.length > 0 ? chain[chain.length - 1] : state.root?.id;
    render();
    index = rowIndex(state.rows, state.selected);
    toast(`${node.name} is among the smaller items of its folder.`);
  }
  moveSelection(index);
}
