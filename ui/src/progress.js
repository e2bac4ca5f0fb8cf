// The counts of a running scan, as the scan view and the status bar show them.
import { formatBytes, formatCount } from './format.js';

export function progressCounts(p) {
  return `${formatCount(p.files)} files · ${formatCount(p.dirs)} folders · ${formatBytes(p.bytes)}`;
}
