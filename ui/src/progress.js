// The progress view shown while a scan runs.
import { el } from './dom.js';
import { escapeHtml, formatBytes, formatCount } from './format.js';
import { state } from './store.js';

export function progressCounts(p) {
  return `${formatCount(p.files)} files · ${formatCount(p.dirs)} folders · ${formatBytes(p.bytes)}`;
}

export function renderProgress() {
  const p = state.progress;
  const current = p && typeof p.current === 'string' ? p.current : '';
  el.main.innerHTML =
    '<section class="progress" aria-live="polite">' +
    '<div class="spinner" aria-hidden="true"></div>' +
    `<h2 class="progress-title">Scanning ${escapeHtml(state.scanPath)}</h2>` +
    `<p class="progress-counts">${escapeHtml(p ? progressCounts(p) : 'Starting…')}</p>` +
    `<p class="progress-current" title="${escapeHtml(current)}">${escapeHtml(current)}</p>` +
    '</section>';
}
