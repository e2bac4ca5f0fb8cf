// A window of row elements over a long list of rows: the document holds only the rows in view
// (plus a margin) inside a box as tall as all rows. A row keeps its element while it stays in
// view; an element that leaves the view shows the next row that comes in, and the caller writes
// into it only what differs. Drawing reads no layout: the scroll offset and the view's height
// are kept from the scroll event and a resize observer. The size tree and the lists both draw
// through one of these; the rows themselves (their kinds, their elements, what they show) are
// the caller's.

/** Height of a row in pixels; see `.row` in the style sheet. */
export const ROW_HEIGHT = 28;

/** Rows drawn beyond each edge of the view, so a fast scroll shows no empty band. */
const OVERSCAN = 8;

/**
 * Puts the row elements in document order, which is screen order: what a screen reader and a
 * search of the page walk through. Moving an element costs its whole style and layout again, so
 * the longest run of elements already in order stays and only the others move.
 */
function orderRows(box, elements) {
  const position = new Map();
  let p = 0;
  for (let child = box.firstElementChild; child; child = child.nextElementSibling) position.set(child, p++);
  // Longest increasing run of positions (patience sorting), as flags on `elements`.
  const tails = [];
  const tailAt = [];
  const before = new Array(elements.length).fill(-1);
  for (let k = 0; k < elements.length; k += 1) {
    const at = position.get(elements[k]);
    if (at === undefined) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tails[mid] < at) lo = mid + 1;
      else hi = mid;
    }
    tails[lo] = at;
    tailAt[lo] = k;
    before[k] = lo > 0 ? tailAt[lo - 1] : -1;
  }
  const stays = new Array(elements.length).fill(false);
  for (let k = tails.length > 0 ? tailAt[tails.length - 1] : -1; k >= 0; k = before[k]) stays[k] = true;
  let next = null;
  for (let k = elements.length - 1; k >= 0; k -= 1) {
    if (!stays[k]) box.insertBefore(elements[k], next);
    next = elements[k];
  }
}

/**
 * A window over rows drawn into `rowsBox`, which scrolls inside `body`; `grid` carries the row
 * count and the active descendant. The rows are described by functions of their index:
 * - `count()`: how many rows there are;
 * - `keyAt(i)`: a key that names the row while it stays (an element follows its key);
 * - `kindAt(i)`: which kind of element the row needs (elements are reused within a kind);
 * - `make(kind)`: a new element of that kind;
 * - `fill(element, i, selected)`: writes row `i` into its element (what differs only);
 * - `selected()`: the index of the selected row, or -1; it is drawn wherever it is;
 * - `headRows`: rows of the grid before the first row (its header), for the row indexes;
 * - `drawn(selectedElement)`: called after each drawing.
 */
export function createRowWindow({ grid, body, rowsBox, count, keyAt, kindAt, make, fill, selected, headRows = 1, drawn: afterDraw }) {
  const w = {
    drawnByKey: new Map(),
    spare: new Map(),
    height: undefined,
    total: undefined,
    active: undefined,
    clamped: false,
    // The body's scroll offset as last read in its scroll event or set here: drawing after a
    // change in the same task would otherwise wait for a layout to read it.
    top: body.scrollTop,
    // The body's height, kept by an observer so that drawing never has to ask for a layout.
    viewHeight: body.clientHeight,
  };

  function placeRow(element, index) {
    if (element.qdIndex === index) return;
    element.qdIndex = index;
    element.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
    element.setAttribute('aria-rowindex', String(index + headRows + 1));
  }

  function spareOf(kind) {
    let list = w.spare.get(kind);
    if (!list) {
      list = [];
      w.spare.set(kind, list);
    }
    return list;
  }

  /** Draws the rows in view (and the selected row wherever it is). */
  function draw() {
    if (!grid.isConnected) return;
    const total = count();
    let scroll = w.top;
    const height = total * ROW_HEIGHT;
    if (w.height !== height) {
      w.height = height;
      rowsBox.style.height = `${height}px`;
      // Only a body that got shorter than the view's bottom can have clamped its offset; asking
      // for the offset then costs a layout, a rare one.
      if (height < scroll + w.viewHeight) {
        const now = body.scrollTop;
        if (now !== scroll) w.clamped = true;
        scroll = now;
        w.top = now;
      }
    }
    if (w.total !== total) {
      w.total = total;
      grid.setAttribute('aria-rowcount', String(total + headRows));
    }
    const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(total - 1, Math.ceil((scroll + w.viewHeight) / ROW_HEIGHT) + OVERSCAN);
    const chosen = selected();
    const indexes = [];
    if (chosen >= 0 && chosen < first) indexes.push(chosen);
    for (let i = first; i <= last; i += 1) indexes.push(i);
    if (chosen > last && chosen < total) indexes.push(chosen);

    // Rows still in view keep their elements; the others take the elements that left the view.
    const old = w.drawnByKey;
    const next = new Map();
    const elements = new Array(indexes.length);
    const keys = new Array(indexes.length);
    const kinds = new Array(indexes.length);
    for (let k = 0; k < indexes.length; k += 1) {
      const key = keyAt(indexes[k]);
      const kind = kindAt(indexes[k]);
      keys[k] = key;
      kinds[k] = kind;
      const element = old.get(key);
      if (element && element.qdKind === kind) {
        old.delete(key);
        elements[k] = element;
      }
    }
    // The elements freed are taken in document order, so that rows that all changed (a folder
    // closed above them) keep their elements where they are.
    const freed = new Map();
    for (const element of old.values()) {
      if (!freed.has(element.qdKind)) freed.set(element.qdKind, []);
      freed.get(element.qdKind).push(element);
    }
    const taken = new Map();
    let selectedElement;
    for (let k = 0; k < indexes.length; k += 1) {
      const i = indexes[k];
      let element = elements[k];
      if (!element) {
        const kind = kinds[k];
        const from = freed.get(kind);
        const at = taken.get(kind) ?? 0;
        if (from && at < from.length) {
          element = from[at];
          taken.set(kind, at + 1);
        } else {
          element = spareOf(kind).pop();
          if (!element) {
            element = make(kind);
            element.qdKind = kind;
          }
        }
        elements[k] = element;
      }
      fill(element, i, i === chosen);
      placeRow(element, i);
      next.set(keys[k], element);
      if (i === chosen) selectedElement = element;
    }
    for (const [kind, list] of freed) {
      for (let k = taken.get(kind) ?? 0; k < list.length; k += 1) {
        list[k].remove();
        spareOf(kind).push(list[k]);
      }
    }
    orderRows(rowsBox, elements);
    w.drawnByKey = next;
    const active = selectedElement?.id ?? '';
    if (w.active !== active) {
      w.active = active;
      grid.setAttribute('aria-activedescendant', active);
    }
    afterDraw?.(selectedElement);
  }

  const resize = new ResizeObserver(() => {
    const h = body.clientHeight;
    if (h === w.viewHeight) return;
    w.viewHeight = h;
    draw();
  });
  resize.observe(body);
  body.addEventListener(
    'scroll',
    () => {
      w.top = body.scrollTop;
      draw();
    },
    { passive: true },
  );

  return {
    grid,
    draw,
    /** Lets go of the observer: the window's elements are being replaced. */
    dispose() {
      resize.disconnect();
    },
    /** The row count that rows to move by a page step should use: the rows that fit the view. */
    pageRows() {
      return Math.max(1, Math.floor(w.viewHeight / ROW_HEIGHT) - 1);
    },
    /**
     * Scrolls by the least amount that brings the row at `index` into view; the rows are drawn
     * at the new offset with the next drawing.
     */
    scrollIntoView(index) {
      if (!grid.isConnected) return;
      const rowTop = index * ROW_HEIGHT;
      const bottom = rowTop + ROW_HEIGHT;
      let want;
      if (rowTop < w.top) want = rowTop;
      else if (bottom > w.top + w.viewHeight) want = bottom - w.viewHeight;
      if (want === undefined) return;
      body.scrollTop = want;
      w.top = want;
    },
    /**
     * Whether a scroll event is one the page caused itself rather than the user: the body keeps
     * its offset across changes, so that is only the engine's clamp after the rows shrank (once).
     */
    isRestoreScroll(event) {
      if (event.target !== body || !w.clamped) return false;
      w.clamped = false;
      return true;
    },
    /** The element drawn for the row with this key, if it is drawn. */
    elementOf(key) {
      return w.drawnByKey.get(key);
    },
  };
}
