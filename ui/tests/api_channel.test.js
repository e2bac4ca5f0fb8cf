import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

// The web view's message channel as the Windows desktop gives it to the page: calls go out with
// postMessage, answers and events come back as message events.
function makeChannel() {
  const handlers = [];
  return {
    sent: [],
    failNext: null,
    addEventListener(type, handler) {
      if (type === 'message') handlers.push(handler);
    },
    postMessage(message) {
      if (this.failNext) {
        const error = this.failNext;
        this.failNext = null;
        throw error;
      }
      this.sent.push(structuredClone(message));
    },
    deliver(data) {
      for (const handler of handlers) handler({ data });
    },
  };
}

describe('api over the web view channel', () => {
  let channel;
  let api;

  beforeEach(async () => {
    channel = makeChannel();
    globalThis.window = { chrome: { webview: channel } };
    vi.resetModules();
    api = await import('../src/api.js');
  });
  afterEach(() => {
    delete globalThis.window;
  });

  test('answers reach their own calls, whatever their order', async () => {
    const info = api.appInfo();
    const page = api.children(3, 0, 1000);
    expect(channel.sent).toEqual([
      { id: 1, command: 'app_info', args: {} },
      { id: 2, command: 'children', args: { generation: 3, id: 0, offset: 1000 } },
    ]);
    channel.deliver({ id: 2, error: 'STALE' });
    channel.deliver({ id: 1, result: { name: 'Quendrile' } });
    // Unknown ids and foreign data are dropped without harm.
    channel.deliver({ id: 99, result: 1 });
    channel.deliver('text');
    channel.deliver(null);
    await expect(info).resolves.toEqual({ name: 'Quendrile' });
    await expect(page).rejects.toBe('STALE');
  });

  test('a null answer, and a call the channel would not take', async () => {
    const target = api.takeLaunchTarget();
    channel.deliver({ id: 1, result: null });
    await expect(target).resolves.toBeNull();
    channel.failNext = new Error('channel closed');
    await expect(api.cancelScan()).rejects.toBe('channel closed');
  });

  test('events reach every listener of their name only', async () => {
    const progress = [];
    const opened = [];
    await api.onProgress((p) => progress.push(p));
    await api.onOpenPath((p) => opened.push(p));
    channel.deliver({ event: 'open-path', payload: 'D:\\Photos' });
    channel.deliver({ event: 'scan-progress', payload: { files: 3 } });
    channel.deliver({ event: 'other', payload: 1 });
    expect(opened).toEqual(['D:\\Photos']);
    expect(progress).toEqual([{ files: 3 }]);
    expect(channel.sent).toEqual([]);
  });
});
