// The page's only way to the native side. Two transports exist and nothing outside this module
// knows which one is in use:
//  - desktop: the web view's script message handler "quendrile" (its postMessage answers a
//    promise holding the JSON text of the result, or rejects with the error text); events are
//    pushed by the host calling window.__quendrileEvent(name, payload);
//  - Windows desktop: the web view's chrome.webview channel: each call is posted as
//    {id, command, args} and answered by a message {id, result} or {id, error}; events arrive
//    as messages {event, payload};
//  - browser mode: POST /ipc/<command> with the session's bearer token, and an EventSource on
//    /events for the events.

/** Error codes the native side answers as exact texts. */
export const BUSY = 'BUSY';
export const CANCELLED = 'CANCELLED';
export const NO_RECYCLE_BIN = 'NO_RECYCLE_BIN';
export const STALE = 'STALE';
/** A query overtaken by a newer one, or by a change of the tree: its answer is of no use. */
export const SUPERSEDED = 'SUPERSEDED';

const TOKEN_KEY = 'quendrile-token';

/** Any failure as a text: texts unchanged, error objects by their message. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && typeof error.message === 'string' && error.message !== '') {
    return error.message;
  }
  return 'Unexpected error';
}

const listeners = new Map(); // event name -> array of handlers

function dispatch(name, payload) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      // One faulty handler must not keep the others from hearing the event.
      console.error(`handler of "${name}" failed`, error);
    }
  }
}

function addListener(name, handler) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(handler);
}

// ---------------------------------------------------------------------------------------------
// Desktop transport

function desktopBridge() {
  return globalThis.window?.webkit?.messageHandlers?.quendrile;
}

function createDesktopTransport(bridge) {
  // The host evaluates `window.__quendrileEvent(name, payload)` with the payload as a literal.
  window.__quendrileEvent = (name, payload) => dispatch(String(name), payload);

  return {
    async invoke(command, args) {
      let reply;
      try {
        reply = await bridge.postMessage({ command, args: args ?? {} });
      } catch (error) {
        throw errorText(error);
      }
      if (typeof reply !== 'string') return reply ?? null;
      try {
        return JSON.parse(reply);
      } catch {
        throw `The answer to ${command} could not be read.`;
      }
    },
    async listen(name, handler) {
      addListener(name, handler);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Windows desktop transport

function webViewChannel() {
  return globalThis.window?.chrome?.webview;
}

function createChannelTransport(channel) {
  let nextId = 1;
  const waiting = new Map(); // call id -> { resolve, reject }

  channel.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object') return;
    if (typeof message.event === 'string') {
      dispatch(message.event, message.payload);
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    if ('error' in message) call.reject(errorText(message.error));
    else call.resolve(message.result ?? null);
  });

  return {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve, reject });
        try {
          channel.postMessage({ id, command, args: args ?? {} });
        } catch (error) {
          waiting.delete(id);
          reject(errorText(error));
        }
      });
    },
    async listen(name, handler) {
      addListener(name, handler);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Browser-mode transport

let memoryToken = '';

function readToken() {
  try {
    return globalThis.sessionStorage?.getItem(TOKEN_KEY) ?? memoryToken;
  } catch {
    return memoryToken;
  }
}

// The token arrives once in the address's fragment; it is moved into session storage (kept per
// origin and tab, so a reload keeps working) and taken out of the address bar.
function adoptTokenFromFragment() {
  const loc = globalThis.location;
  if (!loc || !loc.hash) return;
  const match = /(?:^#|&)token=([^&]*)/.exec(loc.hash);
  if (!match) return;
  let token = match[1];
  try {
    token = decodeURIComponent(token);
  } catch {
    // keep the raw text
  }
  memoryToken = token;
  try {
    globalThis.sessionStorage?.setItem(TOKEN_KEY, token);
  } catch {
    // storage disabled: the in-memory copy serves this page load
  }
  try {
    globalThis.history?.replaceState(globalThis.history.state, '', loc.pathname + loc.search);
  } catch {
    // leaving the fragment visible is harmless
  }
}

function httpStatusSentence(command, status, statusText) {
  if (status === 403) {
    return 'Quendrile refused the request: open the page from the address that quendrile --serve printed.';
  }
  if (status === 404) return `Quendrile does not know the command ${command}.`;
  if (status === 413) return `The request for ${command} is too large.`;
  const detail = statusText ? ` ${statusText}` : '';
  return `Quendrile answered ${command} with HTTP ${status}${detail}.`;
}

function createHttpTransport() {
  let source = null;
  let opened = null; // resolves once the event stream is connected (or has failed for good)

  function connect() {
    if (source) return opened;
    const url = '/events?token=' + encodeURIComponent(readToken());
    source = new EventSource(url);
    opened = new Promise((resolve) => {
      source.addEventListener('open', () => resolve(), { once: true });
      // A stream that cannot connect must not hold start-up back; EventSource keeps retrying
      // on its own unless the server refused it.
      source.addEventListener('error', () => resolve(), { once: true });
    });
    return opened;
  }

  const subscribed = new Set();

  return {
    async invoke(command, args) {
      let response;
      try {
        response = await fetch('/ipc/' + encodeURIComponent(command), {
          method: 'POST',
          headers: {
            Authorization: 'Bearer ' + readToken(),
            'Content-Type': 'application/json',
          },
          body: JSON.stringify(args ?? {}),
          cache: 'no-store',
        });
      } catch (error) {
        throw `Quendrile could not be reached (${errorText(error)}).`;
      }
      if (response.status === 200) {
        try {
          return await response.json();
        } catch {
          throw `The answer to ${command} could not be read.`;
        }
      }
      if (response.status === 400) {
        const body = await response.text().catch(() => '');
        let message;
        try {
          message = JSON.parse(body);
        } catch {
          message = body;
        }
        throw typeof message === 'string' && message !== '' ? message : 'Unexpected error';
      }
      throw httpStatusSentence(command, response.status, response.statusText);
    },
    async listen(name, handler) {
      addListener(name, handler);
      const ready = connect();
      if (!subscribed.has(name)) {
        subscribed.add(name);
        source.addEventListener(name, (event) => {
          let payload;
          try {
            payload = JSON.parse(event.data);
          } catch {
            console.error(`event "${name}" carried unreadable data`);
            return;
          }
          dispatch(name, payload);
        });
      }
      await ready;
    },
  };
}

// ---------------------------------------------------------------------------------------------

let transport = null;

function currentTransport() {
  if (!transport) {
    const bridge = desktopBridge();
    const channel = bridge ? null : webViewChannel();
    if (bridge) transport = createDesktopTransport(bridge);
    else if (channel) transport = createChannelTransport(channel);
    else transport = createHttpTransport();
  }
  return transport;
}

/** Calls a native command; resolves with its answer, rejects with its error text. */
export function invoke(command, args = {}) {
  try {
    return currentTransport().invoke(command, args);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

/** Subscribes to a native event; resolves once the subscription is in place. */
export function listen(event, handler) {
  try {
    return currentTransport().listen(event, handler);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

// Browser mode: take the token out of the address as early as possible.
if (typeof window !== 'undefined' && !desktopBridge() && !webViewChannel()) adoptTokenFromFragment();

// --- commands --------------------------------------------------------------------------------
// The records they answer are described in records.js.

/** @typedef {import('./records.js').AppInfo} AppInfo */
/** @typedef {import('./records.js').ChildPage} ChildPage */
/** @typedef {import('./records.js').DeleteResult} DeleteResult */
/** @typedef {import('./records.js').DriveRecord} DriveRecord */
/** @typedef {import('./records.js').FoundList} FoundList */
/** @typedef {import('./records.js').ProgressPayload} ProgressPayload */
/** @typedef {import('./records.js').RenameResult} RenameResult */
/** @typedef {import('./records.js').RescanResult} RescanResult */
/** @typedef {import('./records.js').ScanResult} ScanResult */
/** @typedef {import('./records.js').TypeTotals} TypeTotals */

/** @returns {Promise<AppInfo>} */
export const appInfo = () => invoke('app_info');
export const platformWords = () => invoke('platform_words');
/** @returns {Promise<DriveRecord[]>} */
export const listDrives = () => invoke('list_drives');
export const takeLaunchTarget = () => invoke('take_launch_target');
/** @returns {Promise<ScanResult>} */
export const startScan = (path, options) => invoke('start_scan', options ? { path, ...options } : { path });
/** The scan options kept for the user: { exclude, oneFileSystem, skippedByRule }. */
export const scanOptions = () => invoke('scan_options');
export const setScanOptions = (exclude, oneFileSystem) => invoke('set_scan_options', { exclude, oneFileSystem });
export const cancelScan = () => invoke('cancel_scan');
/**
 * A folder's page of children; with `offset`, the page that starts at that child; with `by`
 * ("size" or "allocated"), in that measure's order.
 * @returns {Promise<ChildPage>}
 */
export const children = (generation, id, offset, by) => {
  const args = offset === undefined ? { generation, id } : { generation, id, offset };
  if (by !== undefined) args.by = by;
  return invoke('children', args);
};
/** Re-sorts the stored tree by "size" or "allocated", in place (no rescan). */
export const setMeasure = (generation, measure) => invoke('set_measure', { generation, measure });
export const reveal = (generation, id) => invoke('reveal', { generation, id });
/** @returns {Promise<DeleteResult>} */
export const deleteNode = (generation, id, permanent) => invoke('delete_node', { generation, id, permanent });
/** @returns {Promise<RescanResult>} */
export const rescan = (generation, id) => invoke('rescan', { generation, id });
export const clipboard = (generation, id, cut) => invoke('clipboard_node', { generation, id, cut });
/** @returns {Promise<RenameResult>} */
export const rename = (generation, id, name) => invoke('rename_node', { generation, id, name });
export const properties = (generation, id) => invoke('properties', { generation, id });
/** @returns {Promise<FoundList>} */
export const largestFiles = (generation, id, limit) => invoke('largest_files', { generation, id, limit });
/** @returns {Promise<TypeTotals>} */
export const typeTotals = (generation, id) => invoke('type_totals', { generation, id });
/** @returns {Promise<FoundList>} */
export const searchItems = (generation, id, filter) => invoke('search', { generation, id, ...filter });
export const ancestors = (generation, id) => invoke('ancestors', { generation, id });
export const treemap = (generation, id, area) => invoke('treemap', { generation, id, ...area });
export const treemapItem = (generation, id) => invoke('treemap_item', { generation, id });
export const treemapMatches = (generation, id, area, ext) =>
  invoke('treemap_matches', { generation, id, ...area, ext });
export const contextMenuStatus = () => invoke('context_menu_status');
export const setContextMenu = (enabled) => invoke('set_context_menu', { enabled });

// --- events ----------------------------------------------------------------------------------

export const onProgress = (handler) => listen('scan-progress', handler);
export const onOpenPath = (handler) => listen('open-path', handler);

// --- the session, for a page that comes late or has no desktop to ask --------------------------

/** The scan the program holds ({ generation, root }, as startScan answers), or null. */
export const storedScan = () => invoke('stored_scan');
/** The folders below `id` that could not be read: { count, items: [{ id, name, path }] }. */
export const unreadFolders = (generation, id, limit) => invoke('unread_folders', { generation, id, limit });
/** The item as the tree and the system record it (path, sizes, counts, permissions, owner ...). */
export const itemProperties = (generation, id) => invoke('item_properties', { generation, id });
// The running scan's children so far (null when no scan runs); `by`: "allocated" orders them by space on disk.
export const scanPartial = (by) => invoke('scan_partial', by ? { by } : {});
/**
 * Windows: starts the program again as administrator on `path`, where whole drives are read
 * from their file table; the window closes once the new copy runs. Rejects with the reason
 * when it could not be started (the user declined, say).
 */
export const restartElevated = (path) => invoke('restart_elevated', { path });

// Scan history: saving and opening scans, the kept scans of a folder, and compare mode.
export const saveScan = (generation, path) => invoke('save_scan', path ? { generation, path } : { generation });
export const openScan = (path) => invoke('open_scan', { path });
export const listHistory = (rootPath) => invoke('list_history', rootPath ? { rootPath } : {});
export const keepScan = (generation) => invoke('keep_scan', { generation });
export const historyOptions = () => invoke('history_options');
export const setHistoryOptions = (keep) => invoke('set_history_options', { keep });
export const chooseScanFile = (mode, name) => invoke('choose_scan_file', name ? { mode, name } : { mode });
export const scanFilePart = (generation, format, offset) => invoke('scan_file_part', { generation, format, offset });
export const openScanPart = (offset, data, last, compareWith) =>
  invoke('open_scan_part', compareWith === undefined ? { offset, data, last } : { offset, data, last, compareWith });
export const startCompare = (generation, path) => invoke('start_compare', { generation, path });
export const compareFolder = (generation, id) => invoke('compare_folder', { generation, id });
export const compareMap = (generation, ids) => invoke('compare_map', { generation, ids: ids.join(',') });
export const endCompare = () => invoke('end_compare');
