// The desktop's words: the texts that name a facility of the platform the page runs on (its file
// manager, its recycle bin). The native side owns the table; the page receives it once at
// start-up and takes every such text from here, so nothing else in the page names a facility.
// In the document, an element shows a word through `data-word` (its text) and
// `data-word-title` (its tooltip), both naming a key.

let table = {};

/**
 * The table as received, when it is one: an object whose members are all texts. Anything else
 * gives undefined.
 */
export function checkWords(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const words = {};
  for (const [key, text] of Object.entries(value)) {
    if (typeof text !== 'string') return undefined;
    words[key] = text;
  }
  return words;
}

/** Each "{}" of the text replaced by the next value, in order; values are not read as patterns. */
export function fill(text, ...values) {
  let next = 0;
  return String(text).replace(/\{\}/g, (placeholder) => (next < values.length ? String(values[next++]) : placeholder));
}

/** Adopts a table; false when it is not one (the words stay as they were). */
export function setWords(value) {
  const words = checkWords(value);
  if (!words) return false;
  table = words;
  return true;
}

/** The word for `key`, its placeholders filled by `values`. A key the table lacks shows itself. */
export function word(key, ...values) {
  const text = Object.hasOwn(table, key) ? table[key] : key;
  return values.length > 0 ? fill(text, ...values) : text;
}

/** Puts the words into the elements below `root` that ask for them. */
export function applyWords(root) {
  for (const element of root.querySelectorAll('[data-word]')) element.textContent = word(element.dataset.word);
  for (const element of root.querySelectorAll('[data-word-title]')) element.title = word(element.dataset.wordTitle);
}
