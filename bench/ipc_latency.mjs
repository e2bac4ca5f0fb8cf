// How quickly scans answer through browser mode's real IPC over HTTP (make bench, or by hand):
// start_scan of a three-file folder, a cancel during the scan of a big tree (timed at points
// spread over the walk and the build of its tree), and the "scan-progress" events meanwhile.
// Every figure is a median, also given as a ratio to a reference measured in the same run: the
// round trip of app_info, which the program answers at once, and the progress interval.
//
// Usage: node bench/ipc_latency.mjs --binary build/release/quendrile --tree bench/data/realistic
//        [--runs 9]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startServer } from '../ui/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string' },
    tree: { type: 'string' },
    runs: { type: 'string', default: '9' },
  },
});
if (!opts.binary || !opts.tree) {
  console.error('usage: node bench/ipc_latency.mjs --binary PROGRAM --tree BIG_FOLDER [--runs N]');
  process.exit(2);
}
const RUNS = Number(opts.runs);
const TREE = path.resolve(opts.tree);
const INTERVAL_MS = 200; // the program's progress interval
// A scan that answers its tree this long after a cancel came in had not been stopped by it.
const LATE_MS = 20;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (v) => `${v.toFixed(1)} ms`;
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

const small = mkdtempSync(path.join(os.tmpdir(), 'qd-ipc-'));
for (const [name, size] of [['a', 1], ['b', 2], ['c', 3]]) writeFileSync(path.join(small, name), 'x'.repeat(size));

const server = await startServer({ binary: opts.binary });
const headers = { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' };

/** One command call; its answer's status and body, and when it was sent and answered. */
async function call(command, args = {}) {
  const sent = performance.now();
  const res = await fetch(`${server.origin}/ipc/${command}`, { method: 'POST', headers, body: JSON.stringify(args) });
  const body = await res.text();
  return { status: res.status, body, sent, answered: performance.now() };
}

// The event stream, with the arrival time of every "scan-progress" event.
const progress = [];
const events = new AbortController();
const stream = await fetch(`${server.origin}/events?token=${server.token}`, { signal: events.signal });
(async () => {
  const decoder = new TextDecoder();
  let buffered = '';
  try {
    for await (const chunk of stream.body) {
      buffered += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffered.indexOf('\n\n')) >= 0) {
        const message = buffered.slice(0, end);
        buffered = buffered.slice(end + 2);
        if (message.startsWith('event: scan-progress\n')) progress.push({ at: performance.now(), data: message });
      }
    }
  } catch {
    // aborted at the end
  }
})();

function check(condition, what) {
  if (!condition) {
    console.error(`ipc_latency: FAILED: ${what}`);
    process.exitCode = 1;
  }
}

try {
  // Warm up: the page's first calls, and the big tree in the cache.
  for (let i = 0; i < 3; i++) await call('app_info');
  const warm = await call('start_scan', { path: TREE });
  if (warm.status !== 200) throw new Error(`the big scan answers ${warm.status} ${warm.body.slice(0, 200)}`);

  const reference = [];
  for (let i = 0; i < RUNS * 3; i++) {
    const r = await call('app_info');
    reference.push(r.answered - r.sent);
  }
  const refMs = median(reference);

  const smallScans = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await call('start_scan', { path: small });
    check(r.status === 200 && r.body.includes('"files":3'), `the small scan answers ${r.status} ${r.body}`);
    smallScans.push(r.answered - r.sent);
  }

  // Whole big scans: their length, and the progress events on the way.
  const bigScans = [];
  const gaps = [];
  for (let i = 0; i < Math.max(3, Math.ceil(RUNS / 2)); i++) {
    const first = progress.length;
    const r = await call('start_scan', { path: TREE });
    check(r.status === 200, `a big scan answers ${r.status}`);
    bigScans.push(r.answered - r.sent);
    await sleep(50); // the last event travels on its own connection
    const seen = progress.slice(first).map((e) => e.at);
    check(seen.length >= 1, 'a big scan sends at least its last progress event');
    for (let k = 1; k < seen.length - 1; k++) gaps.push(seen[k] - seen[k - 1]);
  }
  const bigMs = median(bigScans);

  // Cancels spread from a tenth of the scan to its end, so some land in the build of the tree.
  const cancels = [];
  const cancelCalls = [];
  let lost = 0;
  const points = RUNS * 2;
  for (let i = 0; i < points; i++) {
    const delay = bigMs * (0.1 + (0.85 * i) / Math.max(1, points - 1));
    const scan = call('start_scan', { path: TREE });
    await sleep(delay);
    const cancel = await call('cancel_scan');
    const answer = await scan;
    cancelCalls.push(cancel.answered - cancel.sent);
    if (answer.status === 400 && answer.body === '"CANCELLED"') {
      cancels.push(answer.answered - cancel.sent);
    } else if (answer.answered - cancel.sent > LATE_MS) {
      // The scan went on well after its cancel came in, and stored its tree: the cancel was lost
      // (one that comes as the tree is being stored rightly changes nothing).
      lost += 1;
    }
  }

  console.log(`# perf: app_info round trip (reference): ${ms(refMs)}`);
  console.log(
    `# perf: start_scan of 3 files: ${ms(median(smallScans))} median of ${RUNS}, ` +
      `${(median(smallScans) / refMs).toFixed(1)}x the reference, ${(median(smallScans) / INTERVAL_MS).toFixed(3)} of the progress interval`,
  );
  console.log(`# perf: start_scan of ${TREE}: ${ms(bigMs)} median of ${bigScans.length}`);
  if (gaps.length)
    console.log(
      `# perf: progress events ${ms(median(gaps))} apart (median of ${gaps.length}), ${(median(gaps) / INTERVAL_MS).toFixed(2)}x the interval`,
    );
  if (cancels.length)
    console.log(
      `# perf: cancel to CANCELLED: ${ms(median(cancels))} median of ${cancels.length}, max ${ms(Math.max(...cancels))}, ` +
        `${(median(cancels) / INTERVAL_MS).toFixed(3)} of the progress interval`,
    );
  console.log(`# perf: cancel_scan round trip: ${ms(median(cancelCalls))} median, ${(median(cancelCalls) / refMs).toFixed(1)}x the reference`);
  console.log(`# perf: cancels lost (the scan answered its tree over ${LATE_MS} ms after the cancel): ${lost} of ${points}`);
  check(lost === 0, `${lost} cancels were lost`);
} finally {
  events.abort();
  await server.stop();
  rmSync(small, { recursive: true, force: true });
}
