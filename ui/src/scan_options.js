// The scan options: exclude patterns and staying on one file system, kept for the user by the
// native side, edited in a panel that opens from the scan box, sent with every scan; and the
// line under the scan box that says what the shown scan left out.
import * as api from './api.js';
import { formatCount } from './format.js';
import { state, subscribe } from './store.js';

/** The options in force: what the next scan sends. */
let current = { exclude: [], oneFileSystem: false };
let panel;
let summary;

/** The patterns of a textarea's text: one a line, blank lines left out. */
export function patternsOf(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((line) => line.replace(/\s+$/, ''))
    .filter((line) => line.trim() !== '');
}

/** The arguments start_scan takes after the path; none when nothing is left out. */
export function scanOptionsForScan() {
  if (current.exclude.length === 0 && !current.oneFileSystem) return undefined;
  return { exclude: [...current.exclude], oneFileSystem: current.oneFileSystem };
}

/** "2 patterns excluded · 14 items left out" for a scan's root; empty when nothing was. */
export function excludedSummary(root) {
  if (!root || root.excludedItems === undefined) return '';
  const n = Number(root.excludePatterns ?? 0);
  const parts = [`${formatCount(n)} ${n === 1 ? 'pattern' : 'patterns'} excluded`];
  parts.push(`${formatCount(root.excludedItems)} ${root.excludedItems === 1 ? 'item' : 'items'} left out`);
  return parts.join(' · ');
}

function make(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function buildPanel(form) {
  const toggle = make('button', { id: 'scan-options-btn', class: 'btn btn-ghost', type: 'button',
    'aria-expanded': 'false', 'aria-controls': 'scan-options', title: 'What scans leave out' }, 'Options');
  form.append(toggle);
  panel = make('section', { id: 'scan-options', class: 'scan-options', hidden: '', 'aria-label': 'Scan options' });
  const label = make('label', { for: 'exclude-patterns' }, 'Leave out (one pattern a line: *.tmp, node_modules/, /proc, **/.cache)');
  const area = make('textarea', { id: 'exclude-patterns', rows: '4', spellcheck: 'false' });
  const fsLabel = make('label', { class: 'scan-options-switch' });
  const fsBox = make('input', { id: 'one-file-system', type: 'checkbox' });
  fsLabel.append(fsBox, document.createTextNode(' Stay on this file system'));
  const rule = make('p', { id: 'skipped-by-rule', class: 'scan-options-rule' });
  const error = make('p', { id: 'scan-options-error', class: 'scan-options-error', role: 'alert' });
  const save = make('button', { id: 'scan-options-save', class: 'btn btn-primary', type: 'button' }, 'Save');
  panel.append(label, area, fsLabel, rule, error, save);
  form.after(panel);
  summary = make('p', { id: 'excluded-summary', class: 'excluded-summary', 'aria-live': 'polite' });
  panel.after(summary);

  const show = (options) => {
    area.value = options.exclude.join('\n');
    fsBox.checked = options.oneFileSystem;
  };
  toggle.addEventListener('click', () => {
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    if (open) {
      show(current);
      error.textContent = '';
      area.focus();
    }
  });
  save.addEventListener('click', async () => {
    const exclude = patternsOf(area.value);
    try {
      const saved = await api.setScanOptions(exclude, fsBox.checked);
      current = { exclude: saved.exclude, oneFileSystem: saved.oneFileSystem };
      error.textContent = '';
      panel.hidden = true;
      toggle.setAttribute('aria-expanded', 'false');
      toggle.textContent = current.exclude.length || current.oneFileSystem ? 'Options •' : 'Options';
    } catch (e) {
      // A pattern that cannot be used says where; the panel stays open to fix it.
      error.textContent = api.errorText(e);
    }
  });
  return { rule, show, toggle };
}

let shown;

/** Adds the panel after the scan box. */
export function installScanOptions(form) {
  shown = buildPanel(form);
  subscribe(() => {
    const text = state.root && !state.scanning ? excludedSummary(state.root) : '';
    if (summary.textContent !== text) summary.textContent = text;
  });
}

/** Reads the kept options (at start-up, before a launch folder is scanned with them). */
export async function loadScanOptions() {
  const { rule, toggle } = shown;
  try {
    const kept = await api.scanOptions();
    current = { exclude: kept.exclude ?? [], oneFileSystem: Boolean(kept.oneFileSystem) };
    rule.textContent = kept.skippedByRule ?? '';
    toggle.textContent = current.exclude.length || current.oneFileSystem ? 'Options •' : 'Options';
  } catch {
    // Without kept options, scans leave nothing out.
  }
}
