// The lists beside the size tree on screen: the views' tab row, the largest files, the bytes per
// file type and the search, drawn from the lists' answers in the store. A list of ten thousand
// rows costs what the tree's rows cost: only the rows in view are in the document, through the
// same window of row elements (row_window.js), and moving the selection rewrites two rows. Reads
// the state, never writes it.
import { escapeHtml, formatBytes, formatCount, formatDate, percentOf } from './format.js';
import { el } from './dom.js';
import { COLUMNS, groupOf, sortedItems, typeLabel } from './list_columns.js';
import { createRowWindow } from './row_window.js';
import { measureOf } from './rows.js';
import { state } from './store.js';
import { LINK_MARK } from './tree_view.js';
import { searchCaption, searchFormHtml, searchPrompt } from './search.js';

export { typeLabel };

/** The views of the switch, in order; the key picks one when the tree or a list has the focus. */
export const VIEWS = Object.freeze([
  { view: 'tree', label: 'Tree', key: '1' },
  { view: 'largest', label: 'Largest files', key: '2' },
  { view: 'types', label: 'File types', key: '3' },
  { view: 'search', label: 'Search', key: '4' },
]);

/** The items of a list's answer as shown: the found items or the file types, in the order chosen. */
export function listItems(view, entry) {
  const answer = entry?.answer;
  if (!answer) return [];
  const list = view === 'types' ? answer.types : answer.items;
  return Array.isArray(list) ? sortedItems(view, list, state.listSorts.get(view), state.measure) : [];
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

// --- the header ----------------------------------------------------------------------------------

function headHtml(view) {
  const sort = state.listSorts.get(view);
  return (
    `<div class="list-head" role="row" aria-rowindex="1">` +
    COLUMNS[view]
      .map((c) => {
        const cls = `cell${c.num ? ' num' : ''}`;
        if (!c.sort) return `<div class="${cls}" role="columnheader">${escapeHtml(c.label)}</div>`;
        const on = sort?.column === c.id;
        const mark = on ? `<span class="sort-mark" aria-hidden="true">${sort.dir === 'ascending' ? '▲' : '▼'}</span>` : '';
        return (
          `<div class="${cls}" role="columnheader"${on ? ` aria-sort="${sort.dir}"` : ''}>` +
          `<button type="button" class="sort-head" data-sort="${c.id}" title="Sort by ${escapeHtml(c.label.toLowerCase())}; again to reverse">` +
          `${escapeHtml(c.label)}${mark}</button></div>`
        );
      })
      .join('') +
    '</div>'
  );
}

// --- the row elements ----------------------------------------------------------------------------

const template = document.createElement('template');

function parsed(html) {
  template.innerHTML = html;
  const made = template.content.firstElementChild;
  made.remove();
  return made;
}

const CELL = '<div class="cell num" role="gridcell"></div>';
const BAR = '<div class="cell bar" role="gridcell"></div>';

// One model element per kind of list row, cloned once per element and then reused for whatever
// row comes into view.
const MODELS = {
  largest: parsed(
    '<div class="row list-row" role="row">' +
      '<div class="cell name-cell" role="gridcell"><span class="name"></span></div>' +
      BAR +
      CELL +
      '<div class="cell num size" role="gridcell"></div>' +
      '<div class="cell num on-disk" role="gridcell"></div>' +
      '<div class="cell num date" role="gridcell"></div>' +
      '<div class="cell folder-cell" role="gridcell"></div>' +
      '<div class="cell" role="gridcell"><button class="btn-link show-in-tree" type="button" tabindex="-1">Show in tree</button></div>' +
      '</div>',
  ),
  search: parsed(
    '<div class="row list-row" role="row">' +
      '<div class="cell name-cell" role="gridcell"><span class="name"></span></div>' +
      BAR +
      CELL +
      '<div class="cell num size" role="gridcell"></div>' +
      '<div class="cell num on-disk" role="gridcell"></div>' +
      CELL +
      '<div class="cell num date" role="gridcell"></div>' +
      '<div class="cell folder-cell" role="gridcell"></div>' +
      '<div class="cell" role="gridcell"><button class="btn-link show-in-tree" type="button" tabindex="-1">Show in tree</button></div>' +
      '</div>',
  ),
  types: parsed(
    '<div class="row list-row type-row" role="row">' +
      '<div class="cell group-cell" role="gridcell"><i class="swatch"></i></div>' +
      '<div class="cell name-cell" role="gridcell"><span class="name"></span></div>' +
      BAR +
      CELL +
      '<div class="cell num size" role="gridcell"></div>' +
      CELL +
      '<div class="cell" role="gridcell"><button class="btn-link find-type" type="button" tabindex="-1">Find these files</button></div>' +
      '</div>',
  ),
};

const LINK_ELEMENT = parsed(LINK_MARK);

function textIn(cell) {
  const text = document.createTextNode('');
  cell.appendChild(text);
  return text;
}

function setText(text, value) {
  if (text.data !== value) text.data = value;
}

function makeListRow(kind) {
  const element = MODELS[kind].cloneNode(true);
  const cells = element.children;
  const q = { item: undefined, index: undefined, selected: undefined, percent: undefined, measure: undefined };
  if (kind === 'types') {
    Object.assign(q, {
      groupCell: cells[0],
      swatch: cells[0].firstChild,
      group: textIn(cells[0]),
      label: textIn(cells[1].firstChild),
      bar: cells[2],
      percentText: textIn(cells[3]),
      size: textIn(cells[4]),
      files: textIn(cells[5]),
      action: cells[6].firstChild,
    });
  } else {
    const search = kind === 'search';
    Object.assign(q, {
      nameCell: cells[0],
      label: textIn(cells[0].firstChild),
      bar: cells[1],
      percentText: textIn(cells[2]),
      size: textIn(cells[3]),
      onDiskCell: cells[4],
      onDisk: textIn(cells[4]),
      files: search ? textIn(cells[5]) : undefined,
      date: textIn(cells[search ? 6 : 5]),
      folderCell: cells[search ? 7 : 6],
      folder: textIn(cells[search ? 7 : 6]),
      action: cells[search ? 8 : 7].firstChild,
      link: undefined,
    });
  }
  element.qd = q;
  return element;
}

function fillShare(q, part, whole) {
  const percent = percentOf(part, whole);
  if (q.percent === percent) return;
  q.percent = percent;
  q.bar.style.setProperty('--p', `${percent}%`);
  setText(q.percentText, `${percent.toFixed(1)} %`);
}

function fillItem(q, item, whole) {
  if (q.item !== item) {
    q.item = item;
    const icon = `cell name-cell ${item.isDir ? 'icon-folder' : 'icon-file'}`;
    if (q.nameCell.className !== icon) q.nameCell.className = icon;
    setText(q.label, String(item.name ?? ''));
    setText(q.size, formatBytes(item.size));
    const linked = Boolean(item.countedElsewhere);
    if (linked && !q.link) {
      q.link = LINK_ELEMENT.cloneNode(true);
      q.onDiskCell.insertBefore(q.link, q.onDisk);
    } else if (!linked && q.link) {
      q.link.remove();
      q.link = undefined;
    }
    setText(q.onDisk, formatBytes(item.allocated ?? 0));
    if (q.files) setText(q.files, item.isDir ? formatCount(item.files) : '');
    setText(q.date, formatDate(item.modified));
    const folder = String(item.folder ?? '');
    setText(q.folder, folder);
    q.folderCell.title = folder;
  }
  fillShare(q, measureOf(item, state.measure), whole);
}

function fillType(q, type, whole) {
  if (q.item !== type) {
    q.item = type;
    const g = groupOf(type.group);
    if (q.groupCell.dataset.group !== g.key) {
      q.groupCell.dataset.group = g.key;
      q.swatch.style.setProperty('--swatch-light', g.light);
      q.swatch.style.setProperty('--swatch-dark', g.dark);
      setText(q.group, g.label);
    }
    setText(q.label, typeLabel(type.ext));
    setText(q.size, formatBytes(type.size));
    setText(q.files, formatCount(type.files));
    q.action.hidden = type.ext === '';
  }
  fillShare(q, type.size, whole);
}

// --- the list on screen --------------------------------------------------------------------------

// The list drawn: its shell, its window of rows and what the window draws from (the items in
// the order shown and the whole their shares are of), refreshed at each render.
let shown;

function captionText(view, entry, count) {
  const where = state.listScope ? state.listScope.name : '';
  if (view === 'search' && !state.lastSearch) return searchPrompt(where);
  if (!entry) return '';
  if (entry.error) return entry.error;
  const answer = entry.answer;
  if (!answer) return entry.loading ? 'Working…' : '';
  const more = answer.moreCount > 0 ? ` and ${formatCount(answer.moreCount)} more not listed` : '';
  const busy = entry.loading ? ' (updating…)' : '';
  const n = formatCount(count);
  if (view === 'largest') return `${count === 1 ? 'The largest file' : `The ${n} largest files`} below ${where}${more}${busy}`;
  if (view === 'types') {
    const files = Number(answer.files ?? 0);
    return (
      `${n} ${count === 1 ? 'file type' : 'file types'} below ${where}, ${formatBytes(answer.size)} in ` +
      `${formatCount(files)} ${files === 1 ? 'file' : 'files'}${busy}`
    );
  }
  return searchCaption({ answer, asked: state.lastSearch, where, shown: count, more: answer.moreCount, busy: entry.loading });
}

function buildShell(view) {
  shown?.rows.dispose();
  el.main.innerHTML =
    `<div class="list-view" data-view="${view}">` +
    (view === 'search' ? searchFormHtml() : '') +
    '<div class="list-bar"><div class="list-caption" aria-live="polite"></div>' +
    '<button type="button" class="btn btn-ghost list-copy-csv" title="Copy every row of the list as CSV, with full paths">Copy as CSV</button>' +
    '<button type="button" class="btn btn-ghost list-save-csv" title="Save every row of the list as a CSV file">Save as CSV</button>' +
    '</div>' +
    `<div class="list list-${view}" role="grid" tabindex="0" aria-label="${escapeHtml(VIEWS.find((v) => v.view === view).label)}" aria-rowcount="1">` +
    `<div class="list-head-wrap" role="rowgroup">${headHtml(view)}</div>` +
    '<div class="list-body"><div class="list-rows" role="rowgroup"></div></div></div></div>';
  const shell = el.main.querySelector('.list-view');
  const grid = shell.querySelector('.list');
  const s = {
    view,
    shell,
    grid,
    caption: shell.querySelector('.list-caption'),
    head: shell.querySelector('.list-head-wrap'),
    headKey: '',
    items: [],
    whole: 0,
    index: -1,
  };
  s.rows = createRowWindow({
    grid,
    body: shell.querySelector('.list-body'),
    rowsBox: shell.querySelector('.list-rows'),
    count: () => s.items.length,
    keyAt: (i) => i,
    kindAt: () => view,
    make: makeListRow,
    fill: (element, i, selected) => fillListRow(s, element, i, selected),
    selected: () => s.index,
  });
  shown = s;
  return s;
}

function fillListRow(s, element, i, selected) {
  const q = element.qd;
  const item = s.items[i];
  if (q.index !== i) {
    q.index = i;
    element.id = `lrow-${i}`;
    element.dataset.index = String(i);
    if (s.view === 'types') q.action.dataset.find = String(i);
    else q.action.dataset.show = String(i);
  }
  if (q.selected !== selected) {
    q.selected = selected;
    element.classList.toggle('selected', selected);
    element.setAttribute('aria-selected', String(selected));
  }
  if (q.measure !== state.measure) {
    q.measure = state.measure;
    q.percent = undefined;
  }
  if (s.view === 'types') fillType(q, item, s.whole);
  else fillItem(q, item, s.whole);
}

export function renderList() {
  const view = state.view;
  const entry = state.lists.get(view);
  let s = shown;
  if (!s || s.view !== view || !s.shell.isConnected) s = buildShell(view);
  s.items = listItems(view, entry);
  // Narrow windows keep only the size column the measure follows (style.css).
  s.grid.classList.toggle('by-allocated', state.measure === 'allocated');
  // Items share their folder's total in the measure the toolbar chose; file types have lengths only.
  s.whole = view === 'types' ? entry?.answer?.size : measureOf(entry?.answer, state.measure);
  s.index = s.items.length > 0 && entry ? Math.max(0, Math.min(entry.index, s.items.length - 1)) : -1;
  const caption = captionText(view, entry, s.items.length);
  if (s.caption.textContent !== caption) s.caption.textContent = caption;
  const headKey = JSON.stringify(state.listSorts.get(view) ?? null);
  if (s.headKey !== headKey) {
    s.headKey = headKey;
    s.head.innerHTML = headHtml(view);
  }
  s.rows.draw();
}

/** Scrolls the list on screen by the least amount that brings the row at `index` into view. */
export function scrollListRowIntoView(index) {
  if (shown && shown.shell.isConnected) shown.rows.scrollIntoView(index);
}

/** Whether a scroll event of the list on screen is the engine's clamp after the rows shrank. */
export function isListRestoreScroll(event) {
  return Boolean(shown && shown.shell.isConnected && shown.rows.isRestoreScroll(event));
}
