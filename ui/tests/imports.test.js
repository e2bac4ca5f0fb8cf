// The page's modules import one another without a circle: the store below the views and the
// controllers, the pure helpers below everything.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src');

/** The local modules a module's text imports or re-exports (static and dynamic), by file name. */
export function importsOf(text) {
  const found = new Set();
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const patterns = [
    /\bimport\s+(?:[\w*{}\s,$]+\s+from\s+)?['"](\.\/[^'"]+)['"]/g,
    /\bexport\s+(?:\*|\{[^}]*\})\s*from\s*['"](\.\/[^'"]+)['"]/g,
    /\bimport\(\s*['"](\.\/[^'"]+)['"]\s*\)/g,
  ];
  for (const pattern of patterns) for (const match of code.matchAll(pattern)) found.add(match[1].slice(2));
  return [...found];
}

/** A circle of imports in `graph` (module -> modules it imports), as the path round it, or null. */
export function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' after
  const trail = [];
  function visit(module) {
    if (state.get(module) === 'done') return null;
    if (state.get(module) === 'open') return [...trail.slice(trail.indexOf(module)), module];
    state.set(module, 'open');
    trail.push(module);
    for (const next of graph.get(module) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    state.set(module, 'done');
    return null;
  }
  for (const module of [...graph.keys()].sort()) {
    const cycle = visit(module);
    if (cycle) return cycle;
  }
  return null;
}

function sourceGraph() {
  const graph = new Map();
  for (const file of readdirSync(SRC).filter((f) => f.endsWith('.js'))) {
    graph.set(file, importsOf(readFileSync(path.join(SRC, file), 'utf8')).filter((m) => m.endsWith('.js')));
  }
  return graph;
}

describe('imports', () => {
  it('reads every form of a local import, and no import inside a comment', () => {
    const text = [
      "import './style.css';",
      "import * as api from './api.js';",
      "import { a, b as c } from './one.js';",
      'import {\n  x,\n  y,\n} from "./two.js";',
      "export { z } from './three.js';",
      "export * from './four.js';",
      "const later = () => import('./five.js');",
      "// import { no } from './commented.js';",
      "/** @typedef {import('./records.js').NodeRecord} NodeRecord */",
      "import { outside } from 'vitest';",
    ].join('\n');
    expect(importsOf(text).sort()).toEqual(['api.js', 'five.js', 'four.js', 'one.js', 'style.css', 'three.js', 'two.js']);
  });

  it.each([
    ['a line', [['a', ['b']], ['b', ['c']], ['c', []]], null],
    ['a diamond', [['a', ['b', 'c']], ['b', ['d']], ['c', ['d']], ['d', []]], null],
    ['a circle of three', [['a', ['b']], ['b', ['c']], ['c', ['a']]], ['a', 'b', 'c', 'a']],
    ['a module importing itself', [['a', ['a']]], ['a', 'a']],
    ['a circle below a line', [['a', ['b']], ['b', ['c']], ['c', ['d']], ['d', ['b']]], ['b', 'c', 'd', 'b']],
  ])('finds the circle in %s', (_, edges, cycle) => {
    expect(findCycle(new Map(edges))).toEqual(cycle);
  });

  it('the page has no circle of imports', () => {
    const graph = sourceGraph();
    expect(graph.size).toBeGreaterThan(20);
    expect(graph.get('main.js')).toContain('store.js');
    expect(findCycle(graph)).toBeNull();
  });
});
