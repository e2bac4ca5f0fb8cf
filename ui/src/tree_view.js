// The size tree on screen, drawn from the store through a window of row elements (row_window.js):
// the cost of a change is that of the rows on screen, not of the rows open. Each row element is
// made once and then shows whatever row comes into view, with only what differs written into it.
// Reads the state, never writes it.
import { el } from './dom.js';
import { escapeHtml, formatBytes, formatCount, formatDate } from './format.js';
import { rowShare } from './rows.js';
import { renderSpaceRows } from './space_rows.js';
import { createRowWindow } from './row_window.js';
import { showStatusPath } from './status.js';
import { fullPath, recordOf, rowKey, selectedIndex, state } from './store.js';

/** Depth from which the indentation stops growing and the level is written out instead. */
const DEPTH_CAP = 8;

const TREE_HEAD =
  '<div class="tree-head" role="row" aria-rowindex="1">' +
  '<div class="cell" role="columnheader">Name</div>' +
  '<div class="cell" role="columnheader">% of parent</div>' +
  '<div class="cell num" role="columnheader"><span class="visually-hidden">Percent of parent</span></div>' +
  '<div class="cell num col-size" role="columnheader">Size</div>' +
  '<div class="cell num on-disk" role="columnheader" title="Space the data takes on the drive">On disk</div>' +
  '<div class="cell num" role="columnheader">Files</div>' +
  '<div class="cell num" role="columnheader">Folders</div>' +
  '<div class="cell num" role="columnheader">Last modified</div>' +
  '</div>';

/** The Change column's header: in the header only while comparing. */
const CHANGE_HEAD =
  '<div class="cell num col-change" role="columnheader"><button type="button" class="change-sort" title="Order each folder by how much its items changed">Change</button></div>';

// Compare mode's Change column: `cell(row)` gives { text, cls, title } for a row (cls one of
// the change classes), `version()` grows whenever what it gives changed. None: no column.
let changeColumn;
export function setChangeColumn(column) {
  changeColumn = column;
}
const CHANGE_CLASSES = ['chg-up', 'chg-down', 'chg-new', 'chg-gone', 'chg-same'];

function fillChange(q, row) {
  const c = changeColumn?.cell(row);
  const text = c?.text ?? '';
  setText(q.change, text);
  const cls = c?.cls ?? '';
  if (q.changeCls !== cls) {
    for (const k of CHANGE_CLASSES) q.changeCell.classList.toggle(k, k === cls);
    q.changeCls = cls;
  }
  const title = c?.title ?? '';
  if (q.changeCell.title !== title) q.changeCell.title = title;
}

// Most record texts need no escaping; testing first skips five replacements per text.
const NEEDS_ESCAPE = /[&<>"']/;

function esc(text) {
  const s = text === undefined || text === null ? '' : String(text);
  return NEEDS_ESCAPE.test(s) ? escapeHtml(s) : s;
}


// --- drawing -----------------------------------------------------------------------------------

const WARN_TITLE = 'Access denied — this folder could not be read';

/** Beside the On disk value of a name whose file another name in the tree already counts. */
export const LINK_MARK =
  '<span class="link-mark" title="Also linked elsewhere; counted once" aria-label="Also linked elsewhere; counted once">' +
  '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 0 1 4.5 9l1-1" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg></span>';

/** The On disk cell of a record. */
export function onDiskCell(n) {
  return `<div class="cell num on-disk" role="gridcell">${n.countedElsewhere ? LINK_MARK : ''}${esc(formatBytes(n.allocated ?? 0))}</div>`;
}

const template = document.createElement('template');

function parsed(html) {
  template.innerHTML = html;
  const made = template.content.firstElementChild;
  made.remove();
  return made;
}

const CELL = '<div class="cell num" role="gridcell"></div>';

// The two kinds of row element. Each row element is made once from these and then reused for
// whatever row comes into view: only what differs from the row it showed before is written.
const NODE_ROW = parsed(
  '<div class="row" role="row">' +
    '<div class="cell name-cell" role="gridcell"><span class="twisty"></span><span class="name"></span></div>' +
    '<div class="cell bar" role="gridcell"></div>' +
    CELL +
    '<div class="cell num size col-size" role="gridcell"></div>' +
    '<div class="cell num on-disk" role="gridcell"></div>' +
    CELL +
    CELL +
    '<div class="cell num date" role="gridcell"></div>' +
    '<div class="cell num col-change" role="gridcell"></div>' +
    '</div>',
);

const GONE_ROW = parsed(
  '<div class="row row-gone" role="row" aria-disabled="true">' +
    '<div class="cell name-cell" role="gridcell"><span class="twisty"></span><span class="name"></span><span class="gone-mark">gone</span></div>' +
    '<div class="cell bar" role="gridcell"></div>' +
    CELL +
    '<div class="cell num size col-size" role="gridcell"></div>' +
    '<div class="cell num on-disk" role="gridcell"></div>' +
    CELL +
    CELL +
    '<div class="cell num date" role="gridcell"></div>' +
    '<div class="cell num col-change" role="gridcell"></div>' +
    '</div>',
);

const MORE_ROW = parsed(
  '<div class="row row-more" role="row">' +
    '<div class="cell name-cell" role="gridcell"><span class="twisty"></span><span class="more-text"></span></div>' +
    '<div class="cell bar" role="gridcell"></div>' +
    CELL +
    '<div class="cell num col-size" role="gridcell"></div>' +
    '<div class="cell num on-disk" role="gridcell"></div>' +
    CELL +
    CELL +
    CELL +
    '<div class="cell num col-change" role="gridcell"></div>' +
    '</div>',
);

const LINK_ELEMENT = parsed(LINK_MARK);
const WARN_ELEMENT = parsed(`<b class="warn" title="${WARN_TITLE}">!</b>`);
const LOADING_ELEMENT = parsed('<span class="loading-mark"> …</span>');

/** A text node as the only child of each cell that shows a text, so that a change is one write. */
function textIn(cell) {
  const text = document.createTextNode('');
  cell.appendChild(text);
  return text;
}

function makeRowElement(kind) {
  const element = (kind === 'node' ? NODE_ROW : kind === 'gone' ? GONE_ROW : MORE_ROW).cloneNode(true);
  const cells = element.children;
  const nameCell = cells[0];
  const label = kind === 'gone' ? nameCell.querySelector('.name') : nameCell.lastChild;
  element.qd = {
    kind,
    row: undefined,
    nameCell,
    twisty: nameCell.firstChild,
    label,
    labelText: textIn(label),
    bar: cells[1],
    percent: textIn(cells[2]),
    size: textIn(cells[3]),
    onDiskCell: cells[4],
    onDisk: textIn(cells[4]),
    files: kind !== 'more' ? textIn(cells[5]) : undefined,
    dirs: kind !== 'more' ? textIn(cells[6]) : undefined,
    date: kind !== 'more' ? textIn(cells[7]) : undefined,
    changeCell: cells[8],
    change: textIn(cells[8]),
    changeCls: '',
    changeVersion: undefined,
    level: undefined,
    warn: undefined,
    loadingMark: undefined,
    link: undefined,
    // What is written now (undefined: nothing yet).
    key: undefined,
    node: undefined,
    depth: undefined,
    setSize: undefined,
    pos: undefined,
    expanded: undefined,
    loading: undefined,
    selected: undefined,
    percentValue: undefined,
    title: undefined,
    count: undefined,
  };
  return element;
}

function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function setText(text, value) {
  if (text.data !== value) text.data = value;
}

/** Adds or removes an optional mark of a row, made from `model`, placed before `before` in `cell`. */
function toggleMark(q, field, show, model, cell, before) {
  if (show && !q[field]) {
    q[field] = model.cloneNode(true);
    cell.insertBefore(q[field], before);
  } else if (!show && q[field]) {
    q[field].remove();
    q[field] = undefined;
  }
}

function fillCommon(element, q, row, selected) {
  if (q.depth !== row.depth) {
    q.depth = row.depth;
    element.setAttribute('aria-level', String(row.depth + 1));
    q.nameCell.style.setProperty('--depth', String(row.depth));
    const capped = row.depth >= DEPTH_CAP;
    toggleMark(q, 'level', capped, LEVEL_ELEMENT, q.nameCell, q.label);
    if (capped) {
      q.level.textContent = String(row.depth + 1);
      q.level.title = `Level ${row.depth + 1}`;
    }
  }
  const setSize = row.setSize;
  if (q.setSize !== setSize) {
    q.setSize = setSize;
    element.setAttribute('aria-setsize', String(setSize));
  }
  if (q.pos !== row.pos) {
    q.pos = row.pos;
    element.setAttribute('aria-posinset', String(row.pos));
  }
  const loading = Boolean(row.loading);
  if (q.loading !== loading) {
    q.loading = loading;
    element.classList.toggle('loading', loading);
    toggleMark(q, 'loadingMark', loading, LOADING_ELEMENT, q.nameCell, null);
  }
  if (q.selected !== selected) {
    q.selected = selected;
    element.classList.toggle('selected', selected);
    element.setAttribute('aria-selected', String(selected));
  }
  const percent = rowShare(row, state.measure);
  if (q.percentValue !== percent) {
    q.percentValue = percent;
    // The bar is drawn by the cell's ::before, one element less per row.
    q.bar.style.setProperty('--p', `${percent}%`);
    setText(q.percent, `${percent.toFixed(1)} %`);
  }
}

const LEVEL_ELEMENT = parsed('<span class="level"></span>');

function fillNodeRow(element, q, row, selected) {
  const n = row.node;
  if (q.node !== n) {
    q.node = n;
    const id = Number(n.id);
    element.id = `row-${id}`;
    element.setAttribute('data-id', String(id));
    element.title = n.note ? `${fullPath(n)}\n${n.note}` : fullPath(n);
    const icon = `cell name-cell ${n.isDir ? 'icon-folder' : 'icon-file'}`;
    if (q.nameCell.className !== icon) q.nameCell.className = icon;
    setText(q.labelText, n.name === undefined || n.name === null ? '' : String(n.name));
    toggleMark(q, 'warn', Boolean(n.error), WARN_ELEMENT, q.nameCell, q.label.nextSibling);
    setText(q.size, formatBytes(n.size));
    // Left out by the scan's options: listed, counted nowhere.
    element.classList.toggle('excluded', Boolean(n.excluded));
    if (n.excluded) setText(q.size, n.excludedSize === undefined ? 'excluded' : `excluded · ${formatBytes(n.excludedSize)}`);
    toggleMark(q, 'link', Boolean(n.countedElsewhere), LINK_ELEMENT, q.onDiskCell, q.onDisk);
    setText(q.onDisk, formatBytes(n.allocated ?? 0));
    setText(q.files, n.isDir ? formatCount(n.files) : '');
    setText(q.dirs, n.isDir ? formatCount(n.dirs) : '');
    setText(q.date, formatDate(n.modified));
    const twisty = Boolean(n.isDir && n.hasChildren);
    if (twisty) q.twisty.setAttribute('data-toggle', String(id));
    else q.twisty.removeAttribute('data-toggle');
    if (!twisty) {
      q.expanded = undefined;
      element.removeAttribute('aria-expanded');
      if (q.twisty.firstChild) q.twisty.textContent = '';
    }
  }
  if (n.isDir && n.hasChildren && q.expanded !== row.expanded) {
    q.expanded = row.expanded;
    element.setAttribute('aria-expanded', String(row.expanded));
    q.twisty.textContent = row.expanded ? '▾' : '▸';
  }
  fillCommon(element, q, row, selected);
}

function fillMoreRow(element, q, row, selected) {
  if (q.key !== row.parentId) {
    q.key = row.parentId;
    const id = Number(row.parentId);
    element.id = `row-more-${id}`;
    element.setAttribute('data-more', String(id));
    q.title = undefined;
  }
  if (q.count !== row.count || q.title === undefined) {
    q.count = row.count;
    const parent = recordOf(row.parentId);
    const where = parent ? ` in ${fullPath(parent)}` : '';
    q.title = `${formatCount(row.count)} ${row.count === 1 ? 'smaller item' : 'smaller items'}${where} — Enter shows the next ones`;
    element.title = q.title;
    setText(q.labelText, `${formatCount(row.count)} smaller items`);
  }
  setText(q.size, formatBytes(row.size));
  setText(q.onDisk, formatBytes(row.allocated ?? 0));
  fillCommon(element, q, row, selected);
}

function fillGoneRow(element, q, row, selected) {
  const g = row.gone;
  if (q.key !== row.key) {
    q.key = row.key;
    element.id = '';
    element.setAttribute('data-gone', String(row.parentId));
    const parent = recordOf(row.parentId);
    element.title = `${g.name} was here in the compared scan and is gone now${parent ? ` from ${fullPath(parent)}` : ''}`;
    const icon = `cell name-cell ${g.isDir ? 'icon-folder' : 'icon-file'}`;
    if (q.nameCell.className !== icon) q.nameCell.className = icon;
    setText(q.labelText, String(g.name ?? ''));
    setText(q.size, formatBytes(g.size));
    setText(q.onDisk, formatBytes(g.allocated ?? 0));
    setText(q.files, g.isDir ? formatCount(g.files) : '');
    setText(q.dirs, g.isDir ? formatCount(g.dirs) : '');
    setText(q.date, formatDate(g.modified));
  }
  fillCommon(element, q, row, selected);
}

function fillRow(element, row, selected) {
  const q = element.qd;
  const changes = changeColumn ? changeColumn.version() : undefined;
  if (q.row === row && q.selected === selected && q.setSize === row.setSize && q.loading === Boolean(row.loading) && q.measure === state.measure && q.changeVersion === changes) {
    return;
  }
  q.row = row;
  q.measure = state.measure;
  q.changeVersion = changes;
  if (q.kind === 'node') fillNodeRow(element, q, row, selected);
  else if (q.kind === 'gone') fillGoneRow(element, q, row, selected);
  else fillMoreRow(element, q, row, selected);
  fillChange(q, row);
}

// The tree on screen: its elements and the window of row elements over its rows.
let view;

export function treeElement() {
  return el.main.querySelector('.tree');
}

export function focusTree() {
  const tree = treeElement();
  if (tree && document.activeElement !== tree) tree.focus({ preventScroll: true });
}

function ensureView() {
  const tree = treeElement();
  if (view && view.tree === tree) return view;
  view?.rows.dispose();
  el.main.innerHTML =
    '<div class="tree" role="treegrid" aria-label="Folder sizes" tabindex="0" aria-rowcount="1">' +
    `<div class="tree-head-wrap" role="rowgroup">${TREE_HEAD}</div>` +
    // The rows are a tab stop of their own, so the keyboard can also scroll the body freely.
    '<div class="tree-body"><div class="tree-rows" role="rowgroup" tabindex="0"></div></div></div>';
  const made = el.main.querySelector('.tree');
  const v = { tree: made, path: undefined };
  v.rows = createRowWindow({
    grid: made,
    body: made.querySelector('.tree-body'),
    rowsBox: made.querySelector('.tree-rows'),
    count: () => state.rows.length,
    keyAt: (i) => rowKey(state.rows[i]),
    kindAt: (i) => state.rows[i].kind,
    make: makeRowElement,
    fill: (element, i, selected) => fillRow(element, state.rows[i], selected),
    selected: selectedIndex,
    drawn: (element) => showSelectedPath(element ? state.rows[element.qdIndex] : undefined),
  });
  view = v;
  return view;
}

function showSelectedPath(row) {
  const text = row?.kind === 'node' ? fullPath(row.node) : '';
  if (view.path === text && el.statusPath.dataset.path === text) return;
  view.path = text;
  showStatusPath(text);
}

export function renderTree() {
  if (!state.root) return;
  ensureView();
  view.tree.classList.toggle('by-allocated', state.measure === 'allocated');
  const comparing = Boolean(changeColumn);
  if (view.tree.classList.contains('comparing') !== comparing) {
    view.tree.classList.toggle('comparing', comparing);
    const head = view.tree.querySelector('.tree-head');
    if (comparing) head.insertAdjacentHTML('beforeend', CHANGE_HEAD);
    else head.querySelector('.col-change')?.remove();
  }
  view.rows.draw();
  // A drive root's free and unknown space, after the children.
  renderSpaceRows(view.tree.querySelector('.tree-body'));
}

/**
 * Whether a scroll event is one the page caused itself rather than the user: the body keeps its
 * offset across changes, so that is only the engine's clamp after the rows shrank (once).
 */
export function isRestoreScroll(event) {
  return Boolean(view && view.tree.isConnected && view.rows.isRestoreScroll(event));
}

/**
 * Scrolls the tree on screen by the least amount that brings the row at `index` into view; the
 * rows are drawn at the new offset with the next render.
 */
export function scrollRowIntoView(index) {
  if (view && view.tree.isConnected) view.rows.scrollIntoView(index);
}

/** The tree's header does not scroll vertically but must follow the body sideways. */
export function installHeaderScroll() {
  el.main.addEventListener(
    'scroll',
    (event) => {
      if (!(event.target instanceof Element) || !event.target.classList.contains('tree-body')) return;
      const head = el.main.querySelector('.tree-head-wrap');
      if (head) head.scrollLeft = event.target.scrollLeft;
    },
    true,
  );
}
