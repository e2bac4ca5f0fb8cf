// The lists beside the size tree on screen: the views' tab row, the largest files, the bytes per
// file type and the search, drawn from the lists' answers in the store. Reads the state, never
// writes it.
import { escapeHtml, formatBytes, formatCount, formatDate, percentOf } from './format.js';
import { el } from './dom.js';
import { measureOf } from './rows.js';
import { state } from './store.js';
import { onDiskCell } from './tree_view.js';
import { GROUPS } from './treemap_colors.js';
import { FOLDER_GROUP } from './treemap_paint.js';
import { searchCaption, searchFormHtml, searchPrompt } from './search.js';

/** The views of the switch, in order; the key picks one when the tree or a list has the focus. */
export const VIEWS = Object.freeze([
  { view: 'tree', label: 'Tree', key: '1' },
  { view: 'largest', label: 'Largest files', key: '2' },
  { view: 'types', label: 'File types', key: '3' },
  { view: 'search', label: 'Search', key: '4' },
]);

/** The items of a list's answer: the found items, or the file types. */
export function listItems(view, entry) {
  const answer = entry?.answer;
  if (!answer) return [];
  const list = view === 'types' ? answer.types : answer.items;
  return Array.isArray(list) ? list : [];
}

function items(entry) {
  return listItems(state.view, entry);
}

/** The tab row: shown with a tree, the current view's tab marked. */
export function syncTabs() {
  const tabs = document.getElementById('view-tabs');
  if (!tabs) return;
  tabs.hidden = !state.root || state.scanning;
  for (const button of tabs.querySelectorAll('[role="tab"]')) {
    const on = button.dataset.view === state.view;
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
  }
}

function shareCells(size, whole) {
  const percent = percentOf(size, whole);
  return (
    `<div class="cell bar" role="gridcell" style="--p:${percent}%"></div>` +
    `<div class="cell num" role="gridcell">${percent.toFixed(1)} %</div>`
  );
}

const HEADS = {
  largest: ['Name', '% of folder', '', 'Size', 'On disk', 'Last modified', 'In folder', ''],
  search: ['Name', '% of folder', '', 'Size', 'On disk', 'Files', 'Last modified', 'In folder', ''],
  types: ['Group', 'Type', '% of folder', '', 'Size', 'Files', ''],
};
const NUM_HEADS = new Set(['Size', 'On disk', 'Files', 'Last modified']);

function headHtml(view) {
  return (
    `<div class="list-head" role="row">` +
    HEADS[view]
      .map((text, i) => {
        // File types lead with the treemap's colour of each type's group.
        const at = view === 'types' ? i - 1 : i;
        return `<div class="cell${at === 2 || NUM_HEADS.has(text) ? ' num' : ''}" role="columnheader">${escapeHtml(text)}</div>`;
      })
      .join('') +
    '</div>'
  );
}

function itemRowHtml(view, item, index, total, selected) {
  const counts = view === 'search' ? `<div class="cell num" role="gridcell">${item.isDir ? escapeHtml(formatCount(item.files)) : ''}</div>` : '';
  return (
    `<div class="row list-row${selected ? ' selected' : ''}" id="lrow-${index}" data-index="${index}" role="row" aria-selected="${selected}">` +
    `<div class="cell name-cell ${item.isDir ? 'icon-folder' : 'icon-file'}" role="gridcell"><span class="name">${escapeHtml(item.name)}</span></div>` +
    shareCells(measureOf(item, state.measure), total) +
    `<div class="cell num size" role="gridcell">${escapeHtml(formatBytes(item.size))}</div>` +
    onDiskCell(item) +
    counts +
    `<div class="cell num date" role="gridcell">${escapeHtml(formatDate(item.modified))}</div>` +
    `<div class="cell folder-cell" role="gridcell" title="${escapeHtml(item.folder)}">${escapeHtml(item.folder)}</div>` +
    `<div class="cell" role="gridcell"><button class="btn-link show-in-tree" type="button" data-show="${index}" tabindex="-1">Show in tree</button></div>` +
    '</div>'
  );
}

export function typeLabel(ext) {
  return ext === '' ? '(no extension)' : `.${ext}`;
}

function groupCellHtml(group) {
  const g = GROUPS[Number.isInteger(group) && group >= 0 && group < FOLDER_GROUP ? group : 0];
  return (
    `<div class="cell group-cell" role="gridcell" data-group="${g.key}">` +
    `<i class="swatch" style="--swatch-light:${g.light};--swatch-dark:${g.dark}"></i>${escapeHtml(g.label)}</div>`
  );
}

function typeRowHtml(type, index, total, selected) {
  return (
    `<div class="row list-row type-row${selected ? ' selected' : ''}" id="lrow-${index}" data-index="${index}" role="row" aria-selected="${selected}">` +
    groupCellHtml(type.group) +
    `<div class="cell name-cell" role="gridcell"><span class="name">${escapeHtml(typeLabel(type.ext))}</span></div>` +
    shareCells(type.size, total) +
    `<div class="cell num size" role="gridcell">${escapeHtml(formatBytes(type.size))}</div>` +
    `<div class="cell num" role="gridcell">${escapeHtml(formatCount(type.files))}</div>` +
    `<div class="cell" role="gridcell">${type.ext === '' ? '' : `<button class="btn-link find-type" type="button" data-find="${index}" tabindex="-1">Find these files</button>`}</div>` +
    '</div>'
  );
}

function captionText(view, entry) {
  const where = state.listScope ? state.listScope.name : '';
  if (view === 'search' && !state.lastSearch) return searchPrompt(where);
  if (!entry) return '';
  if (entry.error) return entry.error;
  const answer = entry.answer;
  if (!answer) return entry.loading ? 'Working…' : '';
  const shown = items(entry).length;
  const more = answer.moreCount > 0 ? ` and ${formatCount(answer.moreCount)} more not listed` : '';
  const busy = entry.loading ? ' (updating…)' : '';
  if (view === 'largest') return `The ${formatCount(shown)} largest files below ${where}${more}${busy}`;
  if (view === 'types') return `${formatCount(shown)} file types below ${where}, ${formatBytes(answer.size)} in ${formatCount(answer.files)} files${busy}`;
  return searchCaption({ answer, asked: state.lastSearch, where, shown, more: answer.moreCount, busy: entry.loading });
}

function bodyHtml(view, entry) {
  const list = items(entry);
  const total = entry?.answer?.size;
  // Items share their folder's total in the measure the toolbar chose; file types have lengths only.
  const itemTotal = measureOf(entry?.answer, state.measure);
  const parts = [];
  for (let i = 0; i < list.length; i += 1) {
    const selected = i === entry.index;
    parts.push(view === 'types' ? typeRowHtml(list[i], i, total, selected) : itemRowHtml(view, list[i], i, itemTotal, selected));
  }
  return parts.join('');
}

export function renderList() {
  const view = state.view;
  const entry = state.lists.get(view);
  let shell = el.main.querySelector(`.list-view[data-view="${view}"]`);
  if (!shell) {
    // The shell (and the search box with what was typed in it) is built once per showing; a
    // new answer replaces only the caption and the rows.
    el.main.innerHTML =
      `<div class="list-view" data-view="${view}">` +
      (view === 'search' ? searchFormHtml() : '') +
      '<div class="list-caption" aria-live="polite"></div>' +
      `<div class="list list-${view}" role="grid" tabindex="0" aria-label="${escapeHtml(VIEWS.find((v) => v.view === view).label)}">` +
      `<div class="list-head-wrap">${headHtml(view)}</div><div class="list-body" role="rowgroup"></div></div></div>`;
    shell = el.main.querySelector('.list-view');
  }
  shell.querySelector('.list-caption').textContent = captionText(view, entry);
  const list = shell.querySelector('.list');
  list.querySelector('.list-body').innerHTML = bodyHtml(view, entry);
  list.setAttribute('aria-activedescendant', entry && items(entry).length > 0 ? `lrow-${entry.index}` : '');
}
