// Typing the start of a name moves to the next row whose name starts with it, as in any list of
// files: letters typed within a second of each other add up; the same letter typed again steps
// on to the next name that starts with it. Pure but for the time it keeps between key presses.

/** Quiet time after which typing starts a new name. */
export const TYPE_AHEAD_MS = 1000;

/**
 * Whether a key press types a character for the jump: one character, no modifier but Shift. A
 * space or a digit only continues a name being typed: as a first key they keep their own
 * meanings (the digits pick the views).
 */
export function isTypedKey(event, typing) {
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  if (typeof event.key !== 'string' || [...event.key].length !== 1) return false;
  return typing || !/^[\s0-9]$/.test(event.key);
}

/**
 * The index of the row a typed text names, or -1: searching from `from` (the selected row, or
 * the one after it when the text is one letter or one letter repeated, so that typing it again
 * steps on) round to the start. `nameAt(i)` gives a row's name, or undefined for a row that
 * cannot be picked.
 */
export function findTyped(text, count, from, nameAt) {
  if (!text || count <= 0) return -1;
  const folded = text.toLocaleLowerCase();
  const chars = [...folded];
  const repeated = chars.every((c) => c === chars[0]);
  const prefix = repeated ? chars[0] : folded;
  const start = repeated ? from + 1 : Math.max(from, 0);
  for (let k = 0; k < count; k += 1) {
    const i = (((start + k) % count) + count) % count;
    const name = nameAt(i);
    if (name !== undefined && String(name).toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return -1;
}

/** The typed text so far: `feed` adds a key press and gives the text to look for. */
export function createTypeAhead() {
  let text = '';
  let last = -Infinity;
  return {
    feed(key, time) {
      text = time - last > TYPE_AHEAD_MS ? key : text + key;
      last = time;
      return text;
    },
    /** Whether a text is being typed (a space then belongs to it). */
    typing(time) {
      return text !== '' && time - last <= TYPE_AHEAD_MS;
    },
    reset() {
      text = '';
      last = -Infinity;
    },
  };
}
