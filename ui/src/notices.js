// Notices in the bottom-right corner: stacked in order, each gone after its lifetime.
import { el } from './dom.js';

/** Lifetime of a notice, in milliseconds. */
export const TOAST_MS = 6000;

/** Shows `text` (never as markup); kind "ok" or "error". */
export function toast(text, kind = 'ok') {
  const notice = document.createElement('div');
  notice.className = `toast toast-${kind}`;
  notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  notice.textContent = text;
  el.toasts.append(notice);
  setTimeout(() => notice.remove(), TOAST_MS);
}
