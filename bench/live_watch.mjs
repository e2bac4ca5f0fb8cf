// Live updates (make bench): the cost of watching a scanned tree and how soon a change on disk
// reaches the stored tree, in browser mode over the IPC.
//
// For each watch (the one the tree gets: one per folder within the user's limit; and the
// file-system mark, QD_LIVE_WATCH=mark, which needs root), the tree is scanned with live updates
// off, then they are turned on:
// - memory: the resident set the watch adds, against what the scan itself added to the process
//   (the reference, same run): target <= 10 %;
// - idle: the processor time the process takes over a quiet spell while watching;
// - latency: a file is written into a leaf folder and `stored_scan` is asked once every few
//   milliseconds until the root's size shows it; against the same folder's `rescan` command
//   plus the quiet time the live updates wait for (the reference, same run).
//
// Usage: node bench/live_watch.mjs --binary build/release/quendrile --tree bench/data/realistic
import { openSync, closeSync, ftruncateSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startServer } from '../ui/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string' },
    tree: { type: 'string' },
    writes: { type: 'string', default: '7' },
    idle: { type: 'string', default: '5' },
  },
});
if (!opts.binary || !opts.tree) {
  console.error('usage: node bench/live_watch.mjs --binary PROGRAM --tree FOLDER [--writes N] [--idle SECONDS]');
  process.exit(2);
}

const QUIET_MS = 300; // what the live updates wait for a folder to settle (commands/live_updates.h)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function proc(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]); // utime + stime
  return { rss, ticks };
}

// A folder of the tree with no folders in it, some levels down.
function leafFolder(root) {
  let dir = root;
  for (;;) {
    const sub = readdirSync(dir, { withFileTypes: true }).filter((e) => e.isDirectory());
    if (sub.length === 0) return dir;
    dir = path.join(dir, sub[sub.length - 1].name);
  }
}

async function measure(label, env) {
  const server = await startServer({ binary: opts.binary, env, timeoutMs: 120000 });
  const call = async (command, body = {}) => {
    const response = await fetch(`${server.origin}/ipc/${command}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${command}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  const pid = server.process.pid;
  const written = [];
  try {
    await call('set_live', { on: false });
    const before = proc(pid).rss;
    const scanned = await call('start_scan', { path: opts.tree });
    const afterScan = proc(pid).rss;
    // Turning it on sets the watch up before it answers; the root rescan it asks for (what
    // happened while off went unseen) starts only after the quiet time, so the resident set
    // read at once is the scan's and the watch's.
    let status = await call('set_live', { on: true });
    const watching = proc(pid);
    if (!status.watching) throw new Error('the tree is not watched');
    for (let i = 0; i < 600 && (status.waiting > 0 || status.rescans < 1); i += 1) {
      await sleep(100);
      status = await call('live_status');
    }
    await sleep(1000);
    const scanCost = afterScan - before;
    const watchCost = watching.rss - afterScan;
    const share = watchCost / scanCost;
    console.log(`${label}: ${scanned.root.files + scanned.root.dirs + 1} items, ${status.watched} of ${status.folders} folders watched`);
    console.log(
      `  memory: the scan added ${scanCost} KiB, the watch ${watchCost} KiB: ${(share * 100).toFixed(1)} %` +
        `  [${share <= 0.1 ? 'meets' : 'MISSES'} <= 10 %]`,
    );

    const idleStart = proc(pid).ticks;
    await sleep(Number(opts.idle) * 1000);
    const idleTicks = proc(pid).ticks - idleStart;
    console.log(`  idle: ${idleTicks * 10} ms of processor time over ${opts.idle} s while watching`);

    const folder = leafFolder(opts.tree);
    const { generation } = scanned;
    // Writes into `where` until the root shows each; the times taken.
    const writeAndWait = async (where, count, tag) => {
      const times = [];
      for (let i = 0; i < count; i += 1) {
        const { root } = await call('stored_scan');
        const file = path.join(where, `qd-live-bench-${tag}-${i}.bin`);
        const start = performance.now();
        const fd = openSync(file, 'w');
        ftruncateSync(fd, 1000 + i);
        closeSync(fd);
        written.push(file);
        for (;;) {
          const now = await call('stored_scan');
          if (now.generation === generation && now.root.size === root.size + 1000 + i) break;
          if (performance.now() - start > 60000) throw new Error('the write never reached the root');
          await sleep(2);
        }
        times.push(performance.now() - start);
        await sleep(QUIET_MS * 2);
      }
      return times;
    };
    // A write into the scanned folder itself: its rescan walks the whole tree again.
    const atRoot = await writeAndWait(opts.tree, 3, 'root');
    const latencies = [];
    for (let i = 0; i < Number(opts.writes); i += 1) {
      const { root } = await call('stored_scan');
      const file = path.join(folder, `qd-live-bench-${i}.bin`);
      const start = performance.now();
      const fd = openSync(file, 'w');
      ftruncateSync(fd, 1000 + i);
      closeSync(fd);
      written.push(file);
      for (;;) {
        const now = await call('stored_scan');
        if (now.generation === generation && now.root.size === root.size + 1000 + i) break;
        if (performance.now() - start > 30000) throw new Error('the write never reached the root');
        await sleep(2);
      }
      latencies.push(performance.now() - start);
      await sleep(QUIET_MS * 2);
    }
    // The reference: the same folder's rescan as the Rescan button asks for it, plus the wait.
    const page = await call('stored_scan');
    const rescans = [];
    const id = await (async () => {
      // The folder's id, found from the root down by name.
      let node = page.root.id;
      for (const name of path.relative(opts.tree, folder).split(path.sep)) {
        let offset = 0;
        let found;
        while (found === undefined) {
          const children = await call('children', { generation, id: node, offset });
          found = children.items.find((item) => item.name === name);
          if (found || children.items.length === 0) break;
          offset += children.items.length;
        }
        if (!found) throw new Error(`no ${name} below ${node}`);
        node = found.id;
      }
      return node;
    })();
    for (let i = 0; i < Number(opts.writes); i += 1) {
      const start = performance.now();
      await call('rescan', { generation, id });
      rescans.push(performance.now() - start);
    }
    const live = median(latencies);
    const reference = QUIET_MS + median(rescans);
    console.log(
      `  write to root record: median ${live.toFixed(0)} ms (min ${Math.min(...latencies).toFixed(0)}, max ` +
        `${Math.max(...latencies).toFixed(0)}); reference ${QUIET_MS} ms quiet + rescan ${median(rescans).toFixed(1)} ms` +
        ` = ${reference.toFixed(0)} ms: ratio ${(live / reference).toFixed(2)}`,
    );
    console.log(`  write into the scanned folder itself (its rescan walks the whole tree): median ${median(atRoot).toFixed(0)} ms`);
    return share <= 0.1 ? 0 : 3;
  } finally {
    for (const file of written) rmSync(file, { force: true });
    await server.stop();
  }
}

let status = 0;
try {
  statSync(opts.tree);
  status = Math.max(status, await measure('the watch the tree gets (one per folder within the limit)', {}));
  status = Math.max(status, await measure('the file-system mark (QD_LIVE_WATCH=mark)', { QD_LIVE_WATCH: 'mark' }));
} catch (error) {
  console.error(`live updates: ${error.message}`);
  status = 1;
}
process.exit(status);
