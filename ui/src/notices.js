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

/**
 * Shows why the page runs where it does (the native side's app_info "notice"), as one line that
 * stays until it is clicked away. Nothing for an empty text.
 */
export function showStartupNotice(text) {
  if (!text) return;
  const notice = document.createElement('div');
  notice.className = 'toast toast-ok startup-notice';
  notice.setAttribute('role', 'status');
  notice.textContent = text;
  notice.title = 'Click to hide';
  notice.addEventListener('click', () => notice.remove());
  el.toasts.append(notice);
}
