// The page's formatters: records in, display texts out (sizes, counts, dates, shares, drive
// names, markup escaping). Nothing here touches the document or the host bridge, and nothing
// throws, whatever the input.

export const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

const DRIVE_KIND_NAMES = {
  fixed: 'Local Disk',
  removable: 'Removable Drive',
  network: 'Network Drive',
  optical: 'Optical Drive',
  ram: 'RAM Disk',
  other: 'Drive',
};

/** Text safe inside markup and inside double- or single-quoted attribute values. */
export function escapeHtml(text) {
  const s = text === undefined || text === null ? '' : String(text);
  return s
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Whole numbers past 2^53 and past 1e21 still print as plain digits.
function integerDigits(n) {
  if (Number.isSafeInteger(n)) return String(n);
  try {
    return BigInt(n).toString();
  } catch {
    return String(n);
  }
}

// The native side adds sizes up to the largest unsigned 64-bit value, 2^64 - 1, and no further:
// a total held there means "at least this much". It arrives as a JSON number, which reads as
// 2^64 (as do the values less than 1 KiB below it, which no real total reaches either), and no
// size from the host can be larger.
const SATURATED_BYTES = 2 ** 64;

/** Whether a byte count is the native side's saturated total: the true value is at least this. */
export function isSaturatedSize(value) {
  return typeof value === 'number' && value >= SATURATED_BYTES;
}

/** A byte count with its unit ("1.50 KB"), "≥ 16384 PB" for a saturated total, or "—". */
export function formatBytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—';
  const saturated = isSaturatedSize(value);
  let n = saturated ? SATURATED_BYTES : value;
  let unit = 0;
  while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
    n /= 1024; // exact: a power of two
    unit += 1;
  }
  if (unit === 0) return `${String(n)} B`;
  const decimals = n >= 100 ? 0 : n >= 10 ? 1 : 2;
  // toFixed rounds the exact binary value, halves away from zero for positive numbers; below
  // 2^64 bytes the number of PB stays far from where it would switch to exponent notation.
  const text = `${n.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
  return saturated ? `≥ ${text}` : text;
}

/** A whole number with en-US grouping ("12,345,678"); negatives and non-numbers give "0". */
export function formatCount(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '0';
  const n = Math.max(0, Math.round(value));
  return integerDigits(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/**
 * Share of part in whole as a percentage with at most one decimal, 0 to 100. For a saturated
 * whole this is the share of its least possible value, so an upper bound: children of a folder
 * past 2^64 bytes show their share of 2^64, never all 100 %.
 */
export function percentOf(part, whole) {
  if (!(typeof whole === 'number' && whole > 0) || !(typeof part === 'number' && part > 0)) return 0;
  const r = Math.round((part / whole) * 1000) / 10;
  return Math.min(r, 100);
}

function pad2(n) {
  return n < 10 ? `0${n}` : String(n);
}

/** Local date and time to the minute ("2024-03-07 09:05"), or "" when unknown. */
export function formatDate(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

/** Used share of a drive in percent, or undefined when its space is unknown. */
export function usedPercent(drive) {
  const total = drive?.total;
  const free = drive?.free;
  if (typeof total !== 'number' || typeof free !== 'number') return undefined;
  if (!(total > 0) || Number.isNaN(free)) return undefined;
  return percentOf(total - free, total);
}

/** "Local Disk (C:)", or the label instead of the kind's name when there is one. */
export function driveName(drive) {
  let root = drive?.root === undefined || drive?.root === null ? '' : String(drive.root);
  if (root.endsWith('\\')) root = root.slice(0, -1);
  const label = drive?.label === undefined || drive?.label === null ? '' : String(drive.label);
  const name = label !== '' ? label : (DRIVE_KIND_NAMES[drive?.kind] ?? DRIVE_KIND_NAMES.other);
  return `${name} (${root})`;
}

/** The drive whose root holds `path` (the longest such root), or undefined. */
export function driveOfPath(path, drives) {
  const p = String(path ?? '');
  let best;
  for (const drive of Array.isArray(drives) ? drives : []) {
    const root = String(drive?.root ?? '');
    if (root === '' || !p.startsWith(root)) continue;
    const boundary = p.length === root.length || /[\\/]$/.test(root) || p[root.length] === '/' || p[root.length] === '\\';
    if (boundary && (!best || root.length > String(best.root).length)) best = drive;
  }
  return best;
}

/**
 * "X on disk, P % of the drive's used space": a scan's On disk total against what the drive
 * holds in all; without the share when the drive or its space is unknown.
 */
export function onDiskText(allocated, drive) {
  const text = `${formatBytes(allocated ?? 0)} on disk`;
  const used = Number(drive?.total) - Number(drive?.free);
  if (!drive || !Number.isFinite(used) || used <= 0) return text;
  return `${text}, ${percentOf(allocated ?? 0, used).toFixed(1)} % of the drive's used space`;
}

/**
 * " · System space: 12.3 MB" for a root read from a volume's file table, whose own files the
 * tree leaves out; empty for a walked tree, which has no such figure.
 */
export function systemSpaceText(root) {
  const bytes = Number(root?.systemBytes);
  if (root?.systemBytes === undefined || root?.systemBytes === null || !Number.isFinite(bytes)) return '';
  return ` · System space: ${formatBytes(bytes)}`;
}

/** A drive card's line for an NTFS volume no one mounted: it is read directly, not through a mount. */
export function unmountedText(drive) {
  const size = Number(drive?.volumeBytes);
  return Number.isFinite(size) && size > 0 ? `NTFS, not mounted · ${formatBytes(size)}` : 'NTFS, not mounted';
}
