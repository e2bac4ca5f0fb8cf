// The search view's filter box: its markup, what it asks of the native search and the words of
// its answers. Pure except for reading the form it built.
//
// The box takes a word (found anywhere in a name), a pattern with * and ? (over the whole
// name) or an expression between slashes (a regular expression found anywhere in a name);
// the native side tells them apart and says which it used. Letters are compared without case
// in all three. "in:FOLDER" at the start or the end of the box narrows the search to that
// folder: a path below the folder searched, or a full path within the scan ("in:"My files""
// for a name with spaces).
import { escapeHtml, formatCount } from './format.js';

/** The line under the box. */
export const SEARCH_HINT = 'word: name contains · *.so: wildcard · /regex/: regular expression · in:folder: only there';
export const EMPTY_SEARCH = 'Type a word or a pattern to search for.';

// How each way of reading the box is told back, with what was looked for.
const MODE_WORDS = {
  contains: (text) => `names containing "${text}"`,
  wildcard: (text) => `names matching the wildcard pattern "${text}"`,
  regex: (text) => `names matching the regular expression ${text}`,
};

// "in:" and its folder, bare or in double quotes, at the start of the box or at its end.
const IN_FIRST = /^in:(?:"([^"]*)"|(\S*))(?:\s+([^]*))?$/;
const IN_LAST = /^([^]*?)\s+in:(?:"([^"]*)"|(\S*))$/;

/**
 * The box's text as the search command takes it: `{ pattern, in }` (`in` undefined without
 * one), or `{ error }`. An expression between slashes keeps an "in:" inside it as its own text.
 */
export function parseSearchText(text) {
  let rest = String(text ?? '').trim();
  let folder;
  const first = IN_FIRST.exec(rest);
  const isExpression = rest.length >= 2 && rest.startsWith('/') && rest.endsWith('/');
  const last = first || isExpression ? null : IN_LAST.exec(rest);
  if (first) {
    folder = first[1] ?? first[2];
    rest = (first[3] ?? '').trim();
  } else if (last) {
    folder = last[2] ?? last[3];
    rest = last[1].trim();
  }
  if (folder !== undefined && folder === '') return { error: 'Name a folder after in:.' };
  if (rest === '') return { error: EMPTY_SEARCH };
  return { pattern: rest, in: folder };
}

/** "1 item found", "12 items found". */
export function foundWords(count) {
  return `${formatCount(count)} ${count === 1 ? 'item' : 'items'} found`;
}

/** The caption before the first search. */
export function searchPrompt(where) {
  return `Search below ${where}: a word, a pattern with * and ?, or a /regular expression/, and any of the bounds.`;
}

/**
 * The caption of a search's answer: how many were found (`shown` listed, `more` left out)
 * below `where`, and how the box was read; "No items match." when nothing was found.
 */
export function searchCaption({ answer, asked, where, shown, more, busy }) {
  const place = asked?.in ? asked.in : where;
  const said = MODE_WORDS[answer?.mode];
  // While a newer search is on its way the answer shown is the older one's: its words are not.
  const how = said && asked?.pattern && !busy ? said(asked.pattern) : '';
  const suffix = busy ? ' (updating…)' : '';
  if (shown === 0 && !(more > 0)) {
    return how ? `No items match. Searched for ${how} below ${place}${suffix}.` : `No items match below ${place}${suffix}.`;
  }
  const notListed = more > 0 ? ` and ${formatCount(more)} more not listed` : '';
  return `${foundWords(shown)} below ${place}${notListed}${how ? `: ${how}` : ''}${suffix}`;
}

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
  const box = parseSearchText(values.pattern);
  if (box.error) return { error: box.error };
  const args = { pattern: box.pattern, minSize, modifiedAfter, modifiedBefore };
  if (box.in !== undefined) args.in = box.in;
  return { args };
}

export function searchFormHtml() {
  const v = searchValues;
  const units = Object.keys(UNITS)
    .map((u) => `<option value="${u}"${u === v.unit ? ' selected' : ''}>${u}</option>`)
    .join('');
  return (
    '<form class="search-form" autocomplete="off">' +
    '<label class="search-field search-pattern">Name <input name="pattern" type="search" spellcheck="false" ' +
    `placeholder="lib, *.iso or /^img_\\d+/" value="${escapeHtml(v.pattern)}" aria-describedby="search-hint" ` +
    'title="A word is found anywhere in a name; * any characters and ? one character cover the whole name; /…/ is a regular expression; case is ignored" /></label>' +
    `<label class="search-field">At least <input name="minSize" type="number" min="0" step="any" value="${escapeHtml(v.minSize)}" />` +
    `<select name="unit" aria-label="Unit">${units}</select></label>` +
    `<label class="search-field">Modified after <input name="after" type="date" value="${escapeHtml(v.after)}" /></label>` +
    `<label class="search-field">before <input name="before" type="date" value="${escapeHtml(v.before)}" /></label>` +
    '<button class="btn btn-primary" type="submit">Search</button>' +
    `<p class="search-hint" id="search-hint">${escapeHtml(SEARCH_HINT)}</p>` +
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
