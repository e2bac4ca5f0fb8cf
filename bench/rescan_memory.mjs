// Memory across rescans (make bench): one folder of --files empty files is scanned in browser
// mode, then its root is rescanned --rounds times over the IPC, as the page's Rescan does. A
// rescan hands the replaced subtree's ids and space to the new one, so the process should stay
// where the first rescan left it; the figure is the resident set after the last rescan against
// the one after the first (the reference, measured in the same run), with the largest id the
// root's first page shows.
//
// Usage: node bench/rescan_memory.mjs --binary build/release/quendrile [--files 100000] [--rounds 50]
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startServer } from '../ui/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string' },
    files: { type: 'string', default: '100000' },
    rounds: { type: 'string', default: '50' },
    dir: { type: 'string', default: os.tmpdir() },
  },
});
if (!opts.binary) {
  console.error('usage: node bench/rescan_memory.mjs --binary PROGRAM [--files N] [--rounds N]');
  process.exit(2);
}

function residentKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
}

const folder = mkdtempSync(path.join(opts.dir, 'qd-rescan-'));
const count = Number(opts.files);
for (let i = 0; i < count; i += 1) closeSync(openSync(path.join(folder, `f${i}`), 'w'));

const server = await startServer({ binary: opts.binary, timeoutMs: 60000 });
async function call(command, body) {
  const response = await fetch(`${server.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${command}: ${response.status} ${text}`);
  return JSON.parse(text);
}
async function largestShownId(generation, id) {
  const page = await call('children', { generation, id, offset: 0 });
  return Math.max(...page.items.map((item) => item.id));
}

let status = 0;
try {
  const scanned = await call('start_scan', { path: folder });
  const { generation } = scanned;
  const { id } = scanned.root;
  await call('rescan', { generation, id });
  const first = residentKiB(server.process.pid);
  const firstId = await largestShownId(generation, id);
  for (let i = 1; i < Number(opts.rounds); i += 1) await call('rescan', { generation, id });
  const last = residentKiB(server.process.pid);
  const lastId = await largestShownId(generation, id);
  const ratio = last / first;
  console.log(`quendrile rescan memory: ${count} files in one folder, ${opts.rounds} rescans of its root`);
  console.log(`  resident after the first rescan ${first} KiB, after the last ${last} KiB: ratio ${ratio.toFixed(3)}` +
    `  [${ratio <= 1.1 ? 'meets' : 'MISSES'} <= 1.10]`);
  console.log(`  largest id on the root's first page: ${firstId} after the first rescan, ${lastId} after the last`);
  if (ratio > 1.1) status = 3;
} catch (error) {
  console.error(`rescan memory: ${error.message}`);
  status = 1;
} finally {
  await server.stop();
  rmSync(folder, { recursive: true, force: true });
}
process.exit(status);
