// The search view's filter box: its markup and what it asks of the native search. Pure except
// for reading the form it built.
import { escapeHtml } from './format.js';

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };

/** The form's last values, kept across renders. */
export const searchValues = { pattern: '', minSize: '', unit: 'MB', after: '', before: '' };

/** Milliseconds of local midnight at the start of a "YYYY-MM-DD" day; 0 (no bound) for "". */
export function dayStartMs(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ''));
  if (!m) return 0;
  const ms = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

/**
 * The search command's arguments for the given form values, or `{ error }` with the sentence
 * to show. "Modified after" counts its own day; "before" stops at the start of its day.
 */
export function searchArgs(values) {
  const sizeText = String(values.minSize ?? '').trim();
  let minSize = 0;
  if (sizeText !== '') {
    const n = Number(sizeText);
    if (!Number.isFinite(n) || n < 0) return { error: 'The minimum size must be a number of zero or more.' };
    minSize = Math.floor(n * (UNITS[values.unit] ?? 1));
  }
  const modifiedAfter = dayStartMs(values.after);
  const modifiedBefore = dayStartMs(values.before);
  if (modifiedAfter && modifiedBefore && modifiedAfter >= modifiedBefore) {
    return { error: 'The "modified after" day must come before the "before" day.' };
  }
  return { args: { pattern: String(values.pattern ?? ''), minSize, modifiedAfter, modifiedBefore } };
}

export function searchFormHtml() {
  const v = searchValues;
  const units = Object.keys(UNITS)
    .map((u) => `<option value="${u}"${u === v.unit ? ' selected' : ''}>${u}</option>`)
    .join('');
  return (
    '<form class="search-form" autocomplete="off">' +
    '<label class="search-field search-pattern">Name <input name="pattern" type="search" spellcheck="false" ' +
    `placeholder="*.iso" value="${escapeHtml(v.pattern)}" title="* any characters, ? one character; case is ignored" /></label>` +
    `<label class="search-field">At least <input name="minSize" type="number" min="0" step="any" value="${escapeHtml(v.minSize)}" />` +
    `<select name="unit" aria-label="Unit">${units}</select></label>` +
    `<label class="search-field">Modified after <input name="after" type="date" value="${escapeHtml(v.after)}" /></label>` +
    `<label class="search-field">before <input name="before" type="date" value="${escapeHtml(v.before)}" /></label>` +
    '<button class="btn btn-primary" type="submit">Search</button>' +
    '</form>'
  );
}

/** Copies the form's fields into searchValues. */
export function readSearchForm(form) {
  for (const key of Object.keys(searchValues)) {
    const field = form.elements.namedItem(key);
    if (field) searchValues[key] = field.value;
  }
  return searchValues;
}
