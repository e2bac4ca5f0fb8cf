// The treemap pane against the real program: on screen after a scan, linked both ways with the
// tree (a click or an arrow key selects the item in the tree, the tree's selection is outlined
// and the map keeps its folder), the measure the tree follows, zoom and back out by the keys,
// the pointer and the breadcrumb,
// the item menu on a rectangle, a type picked in File types marked, and the map following a
// delete, a rename, a rescan, a new scan, the divider and the window's size. Screenshots in both
// palettes at two window sizes; timings as "# perf:" lines.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  closeBrowser,
  expectValue,
  makeTree,
  openSession,
  row,
  scanPath,
  scratchBase,
  select,
  selectedName,
  shootBothSchemes,
  tempDir,
  writeSizedFile,
} from './support.js';

const MB = 1024 * 1024;

function mapTree() {
  const crowd = {};
  for (let i = 0; i < 300; i += 1) crowd[`t${i}.tmp`] = 10;
  crowd['big.log'] = 6 * MB;
  const many = {};
  // More items than one page of the tree: the map shows them all, the tree pages them.
  for (let i = 0; i < 1100; i += 1) many[`item${String(i).padStart(4, '0')}.dat`] = 10000 + i;
  return {
    media: { 'film.mkv': 40 * MB, 'song.mp3': 6 * MB, deep: { 'clip.mp4': 12 * MB } },
    code: { 'main.cpp': 3 * MB, 'libx.so': 5 * MB, 'notes.txt': 2 * MB },
    'disk.iso': 20 * MB,
    'photo.jpg': 4 * MB,
    'archive.zip': 8 * MB,
    crowd,
    many,
  };
}

after(closeBrowser);

function mapRects(page) {
  return page.evaluate(() => document.getElementById('treemap-pane')?.qdRects?.() ?? []);
}

async function rectOf(page, name) {
  const found = (await mapRects(page)).find((r) => r.name === name);
  assert.ok(found, `no rectangle named ${name}`);
  return found;
}

function center(r) {
  return { x: r.x + r.w / 2, y: r.y + r.h / 2 };
}

/** Waits until the map is drawn and shows the folder named `name` (its last breadcrumb). */
async function waitMapOf(page, name) {
  await expectValue(
    page,
    `map of ${name}`,
    () =>
      page.evaluate(() => {
        const pane = document.getElementById('treemap-pane');
        return pane?.dataset.state === 'ready' ? (pane.querySelector('.crumb.current')?.textContent ?? '') : '';
      }),
    name,
  );
}

async function waitNames(page, label, check) {
  await expectValue(page, label, async () => check((await mapRects(page)).map((r) => r.name)), true);
}

/** Whether the pointer layer has an opaque pixel on the rectangle's edge (its outline). */
function outlined(page, r) {
  return page.evaluate(({ x, y }) => {
    const canvas = document.querySelector('.treemap-pointer');
    const box = canvas.getBoundingClientRect();
    const scale = canvas.width / box.width;
    const px = Math.round((x - box.left) * scale) + 1;
    const py = Math.round((y - box.top) * scale) + 1;
    return canvas.getContext('2d').getImageData(px, py, 1, 1).data[3] > 0;
  }, r);
}

async function click(page, r, options = {}) {
  const c = center(r);
  await page.mouse.click(c.x, c.y, options);
}

test('the treemap shows the scan, links both ways with the tree and follows its changes', async () => {
  const dir = tempDir('treemap', scratchBase());
  makeTree(dir.dir, mapTree());
  const other = tempDir('treemap-other');
  makeTree(other.dir, { 'only.iso': 3 * MB, sub: { 'a.flac': 1 * MB } });
  const s = await openSession();
  try {
    const { page } = s;
    await scanPath(page, dir.dir);
    await waitMapOf(page, dir.dir);
    assert.equal(await page.isVisible('#treemap-pane'), true);
    assert.equal(await page.locator('.treemap-legend .legend-item').count(), 10);
    const first = await mapRects(page);
    // Tiny files stay in their folder's cushion; everything big enough is laid out.
    assert.ok(first.some((r) => r.name === 'crowd'));
    assert.ok(!first.some((r) => r.name.startsWith('t') && r.name.endsWith('.tmp')), 'tiny files fold into crowd');
    assert.ok(first.some((r) => r.name === 'clip.mp4') && first.some((r) => r.name === 'item0000.dat'));

    // Hover: the full path, the size and the share of the shown folder.
    const film = await rectOf(page, 'film.mkv');
    await page.mouse.move(center(film).x, center(film).y);
    await page.waitForSelector('.treemap-tip:not([hidden])');
    const tip = await page.textContent('.treemap-tip');
    assert.ok(tip.includes(path.join(dir.dir, 'media', 'film.mkv')), tip);
    assert.match(tip, /40\.0 MB · \d+\.\d % of /);
    // An item too small for a label comes without its name: the tooltip asks for its path.
    const small = await rectOf(page, 'item0000.dat');
    assert.equal(await page.evaluate((id) => {
      const m = document.getElementById('treemap-pane').qdModel();
      return m.names[m.ids.indexOf(id)];
    }, small.id), undefined, 'item0000.dat has no room for a label');
    await page.mouse.move(center(small).x, center(small).y);
    await expectValue(page, 'the small item\'s path in the tooltip', async () => (await page.textContent('.treemap-tip .tip-path')).trim(), path.join(dir.dir, 'many', 'item0000.dat'));

    // A click selects the item in the tree, opening its folders.
    await click(page, film);
    await expectValue(page, 'tree selection after a click in the map', () => selectedName(page), 'film.mkv');
    assert.equal(await row(page, 'media').getAttribute('aria-expanded'), 'true');
    assert.equal(await outlined(page, film), true, 'the selection is outlined');

    // Selecting a file or a folder in the tree outlines it; the map keeps showing the whole scan.
    await select(page, 'disk.iso');
    const disk = await rectOf(page, 'disk.iso');
    await expectValue(page, 'outline of the tree selection', () => outlined(page, disk), true);
    assert.equal(await outlined(page, film), false);
    await select(page, 'code');
    const code = await rectOf(page, 'code');
    await expectValue(page, 'outline of the folder selected', () => outlined(page, code), true);
    await shootBothSchemes(page, 'treemap-selection-outline');
    assert.equal(await page.textContent('.treemap-crumbs .crumb.current'), dir.dir, 'a selection zooms nothing');
    // A file too small to be drawn: the folder that holds it is outlined.
    await page.locator('.tree').focus();
    await page.keyboard.press('Home');
    await select(page, 'crowd');
    await page.keyboard.press('ArrowRight');
    await expectValue(page, 'crowd open', () => row(page, 'crowd').getAttribute('aria-expanded'), 'true');
    await select(page, 't0.tmp');
    const crowd = await rectOf(page, 'crowd');
    await expectValue(page, 'the small file\'s folder outlined', () => outlined(page, crowd), true);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');

    // The map's own keys: arrows step to the neighbouring item, and the tree follows.
    await click(page, film);
    await expectValue(page, 'film selected', () => selectedName(page), 'film.mkv');
    for (const key of ['ArrowRight', 'ArrowLeft']) {
      const before = await selectedName(page);
      await page.keyboard.press(key);
      await expectValue(page, `a new selection after ${key}`, async () => (await selectedName(page)) !== before, true);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('treemap-pointer')), true, 'the map keeps the focus');
    }
    // At the map's edge an arrow outward keeps the selection.
    const rects = await mapRects(page);
    const leftmost = rects.filter((r) => r.group !== 9 && r.name !== '' && r.x - rects[0].x < 2).sort((a, b) => b.w * b.h - a.w * a.h)[0];
    await click(page, leftmost);
    await expectValue(page, 'the leftmost item selected', () => selectedName(page), leftmost.name);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await selectedName(page), leftmost.name);
    assert.equal(await page.textContent('.treemap-crumbs .crumb.current'), dir.dir);
    // Zoom in and back out from the tree with Backspace.
    await click(page, code, { clickCount: 2 });
    await waitMapOf(page, 'code');
    assert.deepEqual(
      await page.$$eval('.treemap-crumbs .crumb', (crumbs) => crumbs.map((c) => c.textContent)),
      [dir.dir, 'code'],
    );
    await page.locator('.tree').focus();
    await page.keyboard.press('Backspace');
    await waitMapOf(page, dir.dir);
    await expectValue(page, 'the shown folder selected in the tree', () => selectedName(page), dir.dir);

    // Double-click on a file zooms into its folder, which the tree selects.
    await click(page, await rectOf(page, 'clip.mp4'), { clickCount: 2 });
    await waitMapOf(page, 'deep');
    await expectValue(page, 'tree selection after zooming', () => selectedName(page), 'deep');
    // The breadcrumb backs out to any folder above.
    await page.click(`.treemap-crumbs [data-crumb]:first-child`);
    await waitMapOf(page, dir.dir);
    // Enter on a selected rectangle zooms into its folder; Backspace in the map backs out.
    await click(page, await rectOf(page, 'big.log'));
    await expectValue(page, 'big.log selected', () => selectedName(page), 'big.log');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('treemap-pointer')), true);
    await page.keyboard.press('Enter');
    await waitMapOf(page, 'crowd');
    await page.keyboard.press('Backspace');
    await waitMapOf(page, dir.dir);

    // An item past its folder's first page in the tree: selecting it loads the pages up to it.
    await click(page, await rectOf(page, 'many'), { clickCount: 2 });
    await waitMapOf(page, 'many');
    await click(page, await rectOf(page, 'item0003.dat'));
    await expectValue(page, 'an item of the second page selected', () => selectedName(page), 'item0003.dat');
    await page.click('.treemap-crumbs [data-crumb]:first-child');
    await waitMapOf(page, dir.dir);

    // The item menu on a rectangle: delete for good, and the map follows.
    await click(page, await rectOf(page, 'photo.jpg'), { button: 'right' });
    await page.waitForSelector('#item-menu:not([hidden])');
    assert.equal(await selectedName(page), 'photo.jpg');
    await page.click('#item-menu [data-action="delete-permanent"]');
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await waitNames(page, 'photo.jpg gone from the map', (names) => !names.includes('photo.jpg'));
    assert.equal(existsSync(path.join(dir.dir, 'photo.jpg')), false);

    // Rename from the map's keys: the new name is drawn.
    await click(page, await rectOf(page, 'archive.zip'));
    await expectValue(page, 'archive selected', () => selectedName(page), 'archive.zip');
    await page.keyboard.press('F2');
    await page.waitForSelector('#rename-dialog[open]');
    await page.fill('#rename-input', 'backup.zip');
    await page.press('#rename-input', 'Enter');
    await waitNames(page, 'the renamed file in the map', (names) => names.includes('backup.zip') && !names.includes('archive.zip'));

    // A rescan of a folder brings what changed on disk into the map.
    writeSizedFile(path.join(dir.dir, 'media', 'new.mkv'), 30 * MB);
    await select(page, 'media');
    await page.keyboard.press('F5');
    await waitNames(page, 'the rescanned file in the map', (names) => names.includes('new.mkv'));

    // File types marks the files of the picked type.
    await page.keyboard.press('3');
    await page.waitForSelector('.list-types .list-row');
    assert.equal(await page.textContent('.list-types .list-row.selected .name'), '.mkv');
    await expectValue(page, 'the .mkv files marked', () => page.getAttribute('#treemap-pane', 'data-marked'), '2');
    await shootBothSchemes(page, 'treemap-types-1100');
    await page.keyboard.press('ArrowDown');
    await expectValue(page, 'the next type marked', () => page.getAttribute('#treemap-pane', 'data-marked'), '1');
    await page.keyboard.press('1');

    // Hidden and shown by its key (in the tree, letters pick names: from the map) and its button.
    await page.locator('.treemap-pointer').focus();
    await page.keyboard.press('t');
    await expectValue(page, 'pane hidden by T', () => page.isVisible('#treemap-pane'), false);
    assert.equal(await page.getAttribute('#treemap-btn', 'aria-pressed'), 'false');
    await page.click('#treemap-btn');
    await expectValue(page, 'pane shown by its button', () => page.isVisible('#treemap-pane'), true);
    await waitMapOf(page, dir.dir);

    // The divider and the window's size: laid out again at the new size.
    const before = await page.evaluate(() => document.querySelector('.treemap-base').height);
    const bar = await page.locator('.treemap-divider').boundingBox();
    await page.mouse.move(bar.x + 200, bar.y + 3);
    await page.mouse.down();
    // Down: the pane already takes what the tree's eight rows leave of the window.
    await page.mouse.move(bar.x + 200, bar.y + 3 + 100, { steps: 4 });
    await page.mouse.up();
    await expectValue(page, 'a shorter map after the drag', () => page.evaluate(() => document.querySelector('.treemap-base').height), before - 100);
    await shootBothSchemes(page, 'treemap-1100');
    await page.setViewportSize({ width: 1920, height: 1080 });
    await expectValue(page, 'a wider map', () => page.evaluate(() => document.querySelector('.treemap-base').width), 1920);
    await click(page, await rectOf(page, 'media'), { clickCount: 2 });
    await waitMapOf(page, 'media');
    await page.mouse.move(center(await rectOf(page, 'song.mp3')).x, center(await rectOf(page, 'song.mp3')).y);
    await page.waitForSelector('.treemap-tip:not([hidden])');
    await shootBothSchemes(page, 'treemap-1920');
    await page.setViewportSize({ width: 1100, height: 740 });

    // A new scan starts the map again at its folder.
    await scanPath(page, other.dir);
    await waitMapOf(page, other.dir);
    await waitNames(page, 'the new scan in the map', (names) => names.includes('only.iso') && !names.includes('film.mkv'));
  } finally {
    await s.close();
    dir.cleanup();
    other.cleanup();
  }
});

/**
 * Runs in the page: paints the shown map's cushions with WebGL 2 (one quad per rectangle that
 * shows, the cushion's four coefficients per vertex, the shading per fragment) and times it
 * until the pixels are read back.
 */
function glCushionTiming() {
  const m = document.getElementById('treemap-pane').qdModel();
  const canvas = document.createElement('canvas');
  canvas.width = m.width;
  canvas.height = m.height;
  const gl = canvas.getContext('webgl2');
  if (!gl) return { available: false };
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
  const compile = (type, source) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    return shader;
  };
  const program = gl.createProgram();
  gl.attachShader(
    program,
    compile(
      gl.VERTEX_SHADER,
      `#version 300 es
      in vec2 pos; in vec3 color; in vec4 coeff; out vec3 vColor; out vec4 vCoeff; uniform vec2 size;
      void main() { vColor = color; vCoeff = coeff; gl_Position = vec4(pos.x / size.x * 2.0 - 1.0, 1.0 - pos.y / size.y * 2.0, 0, 1); }`,
    ),
  );
  gl.attachShader(
    program,
    compile(
      gl.FRAGMENT_SHADER,
      `#version 300 es
      precision highp float; in vec3 vColor; in vec4 vCoeff; uniform vec2 size; out vec4 outColor;
      void main() {
        vec2 p = vec2(gl_FragCoord.x, size.y - gl_FragCoord.y);
        vec3 n = normalize(vec3(-(2.0 * vCoeff.x * p.x + vCoeff.y), -(2.0 * vCoeff.z * p.y + vCoeff.w), 1.0));
        float light = 0.5 + 0.55 * max(0.0, dot(n, normalize(vec3(-1.0, -1.6, 7.0))));
        outColor = vec4(min(vColor * light / 255.0, 1.0), 1.0);
      }`,
    ),
  );
  gl.linkProgram(program);
  gl.useProgram(program);
  gl.uniform2f(gl.getUniformLocation(program, 'size'), m.width, m.height);
  const run = () => {
    const t0 = performance.now();
    const c = new Float64Array(m.n * 4);
    const covered = new Float64Array(m.n);
    for (let i = 1; i < m.n; i += 1) covered[m.parent[i]] += m.w[i] * m.h[i];
    let shown = 0;
    for (let i = 0; i < m.n; i += 1) if (m.w[i] > 0 && m.h[i] > 0 && covered[i] < m.w[i] * m.h[i]) shown += 1;
    const data = new Float32Array(shown * 54);
    let at = 0;
    for (let i = 0; i < m.n; i += 1) {
      const p = m.parent[i];
      if (p >= 0) for (let k = 0; k < 4; k += 1) c[i * 4 + k] = c[p * 4 + k];
      const h = 0.5 * 0.75 ** m.depth[i];
      const [x1, x2, y1, y2] = [m.x[i], m.x[i] + m.w[i], m.y[i], m.y[i] + m.h[i]];
      if (x2 > x1) {
        c[i * 4] -= (4 * h) / (x2 - x1);
        c[i * 4 + 1] += (4 * h * (x2 + x1)) / (x2 - x1);
      }
      if (y2 > y1) {
        c[i * 4 + 2] -= (4 * h) / (y2 - y1);
        c[i * 4 + 3] += (4 * h * (y2 + y1)) / (y2 - y1);
      }
      if (!(m.w[i] > 0 && m.h[i] > 0 && covered[i] < m.w[i] * m.h[i])) continue;
      const col = [40 + 20 * m.group[i], 120, 200];
      for (const [x, y] of [[x1, y1], [x2, y1], [x1, y2], [x1, y2], [x2, y1], [x2, y2]]) {
        data.set([x, y, col[0], col[1], col[2], c[i * 4], c[i * 4 + 1], c[i * 4 + 2], c[i * 4 + 3]], at);
        at += 9;
      }
    }
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
    const stride = 9 * 4;
    for (const [name, count, offset] of [['pos', 2, 0], ['color', 3, 8], ['coeff', 4, 20]]) {
      const at = gl.getAttribLocation(program, name);
      gl.enableVertexAttribArray(at);
      gl.vertexAttribPointer(at, count, gl.FLOAT, false, stride, offset);
    }
    gl.viewport(0, 0, m.width, m.height);
    gl.drawArrays(gl.TRIANGLES, 0, data.length / 9);
    const pixel = new Uint8Array(4);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    gl.deleteBuffer(buffer);
    return { ms: performance.now() - t0, quads: data.length / 54 };
  };
  const runs = [run(), run(), run()].sort((a, b) => a.ms - b.ms);
  return { available: true, renderer, ms: runs[1].ms, quads: runs[1].quads };
}

/** A tree of `files` files over nested folders, with sizes of many magnitudes. */
function bigTree(root, files) {
  let made = 0;
  for (let a = 0; made < files; a += 1) {
    for (let b = 0; b < 20 && made < files; b += 1) {
      const folder = path.join(root, `area${a}`, `box${b}`);
      mkdirSync(folder, { recursive: true });
      for (let i = 0; i < 100 && made < files; i += 1, made += 1) {
        const size = ((made * 7919) % 1000) ** 2 + (made % 13 === 0 ? 50 * MB : 0);
        writeSizedFile(path.join(folder, `f${i}.${['log', 'jpg', 'mkv', 'so', 'txt'][made % 5]}`), size);
      }
    }
  }
}

test('treemap timings: scan end to map, hover, zoom', async (t) => {
  // QD_TREEMAP_TREE names a prepared folder (such as the benchmark's realistic tree); otherwise a
  // tree of 30,000 files is made for the run.
  const given = process.env.QD_TREEMAP_TREE;
  const dir = given ? undefined : tempDir('treemap-perf', scratchBase());
  if (dir) bigTree(dir.dir, 30000);
  const folder = given ?? dir.dir;
  const s = await openSession();
  try {
    const { page } = s;
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.fill('#path-input', folder);
    await page.press('#path-input', 'Enter');
    await page.waitForSelector('.tree .tree-body .row[data-id]', { timeout: 600000 });
    await expectValue(page, 'first map', () => page.getAttribute('#treemap-pane', 'data-state'), 'ready', 600000);
    const first = await page.evaluate(() => {
      const scan = performance.getEntriesByType('resource').find((e) => e.name.includes('/ipc/start_scan'));
      const map = performance.getEntriesByName('treemap').at(-1);
      return { endToMap: map.startTime + map.duration - scan.responseEnd, ...map.detail };
    });
    t.diagnostic(
      `perf: scan end to treemap on screen ${first.endToMap.toFixed(0)} ms ` +
        `(layout answer ${first.answerMs.toFixed(0)} ms, paint ${first.paintMs.toFixed(0)} ms: model ${first.modelMs.toFixed(0)}, ` +
        `cushions ${first.cushionMs.toFixed(0)}, borders ${first.bordersMs.toFixed(0)}, labels ${first.labelsMs.toFixed(0)} ms; ${first.rects} rectangles)`,
    );

    // The cushions painted per pixel on the CPU (what the page does) against the same shading
    // in a WebGL fragment shader, over the same rectangles: the measurement the choice rests on.
    const gl = await page.evaluate(glCushionTiming);
    t.diagnostic(
      gl.available
        ? `perf: cushions ${first.cushionMs.toFixed(0)} ms per pixel into ImageData against ${gl.ms.toFixed(0)} ms in WebGL (${gl.renderer}, ${gl.quads} quads, median of 3)`
        : `perf: cushions ${first.cushionMs.toFixed(0)} ms per pixel into ImageData; WebGL not available in this browser`,
    );

    // Hover: pointer moves to the next drawn frame, the outline and the tooltip redrawn each time.
    const hover = await page.evaluate(async () => {
      const canvas = document.querySelector('.treemap-pointer');
      const box = canvas.getBoundingClientRect();
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const times = [];
      for (let k = 0; k < 40; k += 1) {
        await frame();
        const x = box.left + ((k * 97) % box.width);
        const y = box.top + ((k * 61) % box.height);
        const t0 = performance.now();
        canvas.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, bubbles: true }));
        const handled = performance.now() - t0;
        await frame();
        times.push({ handled, frame: performance.now() - t0 });
      }
      times.sort((a, b) => a.handled - b.handled);
      return { handled: times[20].handled, worst: times.at(-1).handled };
    });
    t.diagnostic(`perf: treemap hover handled in ${hover.handled.toFixed(2)} ms median, ${hover.worst.toFixed(2)} ms worst`);

    // Selection highlight: a tree selection to its outline.
    const outline = await page.evaluate(async () => {
      const tree = document.querySelector('.tree');
      tree.focus();
      const t0 = performance.now();
      tree.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      return performance.now() - t0;
    });
    t.diagnostic(`perf: tree selection to outlined in the map within ${outline.toFixed(1)} ms (one frame included)`);

    // Zoom: a double-click on the largest folder to the new map painted.
    const target = (await mapRects(page)).filter((r) => r.depth === 1 && r.group === 9).sort((a, b) => b.w * b.h - a.w * a.h)[0];
    assert.ok(target, 'a folder to zoom into');
    const before = await page.evaluate(() => performance.getEntriesByName('treemap').length);
    await page.mouse.dblclick(target.x + 3, target.y + target.h - 3);
    await expectValue(page, 'zoomed', async () => (await page.evaluate(() => performance.getEntriesByName('treemap').length)) > before, true, 120000);
    const zoom = await page.evaluate(() => {
      const map = performance.getEntriesByName('treemap').at(-1);
      const mark = performance.getEntriesByName('treemap-zoom').at(-1);
      return { ms: map.startTime + map.duration - mark.startTime, ...map.detail };
    });
    t.diagnostic(
      `perf: treemap zoom into a folder ${zoom.ms.toFixed(0)} ms (layout answer ${zoom.answerMs.toFixed(0)} ms, paint ${zoom.paintMs.toFixed(0)} ms: ` +
        `cushions ${zoom.cushionMs.toFixed(0)}, labels ${zoom.labelsMs.toFixed(0)} ms; ${zoom.rects} rectangles)`,
    );
  } finally {
    await s.close();
    dir?.cleanup();
  }
});
