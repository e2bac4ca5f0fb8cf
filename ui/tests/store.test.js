import { describe, expect, it } from 'vitest';
import * as store from '../src/store.js';
import { state } from '../src/store.js';

const dir = (id, parentId, name, size) => ({ id, parentId, name, isDir: true, hasChildren: true, size, allocated: size, files: 0, dirs: 0 });
const file = (id, parentId, name, size) => ({ id, parentId, name, isDir: false, hasChildren: false, size, allocated: size, files: 0, dirs: 0 });

const names = () => state.rows.map((r) => (r.kind === 'node' ? r.node.name : `+${r.count}`));

describe('the store', () => {
  it('is the only writer of the state', () => {
    expect(() => {
      state.selected = 3;
    }).toThrow(/only by the store/);
  });

  it('tells its subscribers once per change, and once for a batch of them', () => {
    const seen = [];
    store.subscribe((s) => seen.push(s.rows.length));
    store.applyScan({ generation: 1, root: dir(0, null, '/r', 30) });
    expect(names()).toEqual(['/r']);
    expect(state.rows[0].loading).toBe(true);
    store.batch(() => {
      store.pageLoaded(0, { items: [dir(1, 0, 'A', 20), file(2, 0, 'b', 10)], moreCount: 0, moreSize: 0 });
      store.expand(1);
      store.pageLoaded(1, { items: [file(3, 1, 'a1', 20)], moreCount: 0, moreSize: 0 });
    });
    expect(names()).toEqual(['/r', 'A', 'a1', 'b']);
    expect(seen).toEqual([1, 4]);
  });

  it.each([
    ['the next row asked for is selected', 2, 3, 'b'],
    ['a selection with no row left falls back to the root', undefined, 3, '/r'],
  ])('after a delta %s', (_, next, selectedBefore, want) => {
    store.applyScan({ generation: 1, root: dir(0, null, '/r', 30) });
    store.pageLoaded(0, { items: [dir(1, 0, 'A', 20), file(2, 0, 'b', 10)], moreCount: 0, moreSize: 0 });
    store.expand(1);
    store.pageLoaded(1, { items: [file(3, 1, 'a1', 20)], moreCount: 0, moreSize: 0 });
    store.selectKey(selectedBefore);
    const refetch = store.applyTreeDelta(
      { generation: 1, changed: [{ ...dir(1, 0, 'A', 0), hasChildren: false }, dir(0, null, '/r', 10)], removed: [3], reordered: [{ id: 1, childCount: 0 }, { id: 0, childCount: 2 }], pages: [] },
      next,
    );
    expect(refetch).toEqual([]);
    expect(names()).toEqual(['/r', 'b', 'A']);
    expect(store.selectedNode()?.name).toBe(want);
    expect(state.treeChanges).toBeGreaterThan(0);
  });
});
