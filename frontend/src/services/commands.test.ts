import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgeTransport, shellTransport } from './commandTransport';
import { invoke, setCommandTransport, takeBridgeToken } from './commands';
import { createCoreLink } from './coreLink';

class FakeSocket extends EventTarget {
  readyState = 0;
  sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  constructor(readonly url: string) {
    super();
  }
  send(text: string) {
    this.sent.push(JSON.parse(text) as FakeSocket['sent'][number]);
  }
  open() {
    this.readyState = 1;
    this.dispatchEvent(new Event('open'));
  }
  reply(frame: unknown) {
    const data = typeof frame === 'string' ? frame : JSON.stringify(frame);
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
  close() {
    this.readyState = 3;
    this.dispatchEvent(new Event('close'));
  }
}

function fakeBridge() {
  const sockets: FakeSocket[] = [];
  const link = createCoreLink();
  const transport = bridgeTransport(
    'ws://127.0.0.1:4000/channel?token=t',
    (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket as unknown as WebSocket;
    },
    { link },
  );
  return { transport, sockets, link, last: () => sockets.at(-1)! };
}

describe('bridge transport', () => {
  it('queues calls until the socket opens, then sends them in order with distinct ids', async () => {
    const { transport, sockets } = fakeBridge();
    const first = transport.call('has_identity', {});
    const second = transport.call('unlock_identity', { password: 'pw', username: null });
    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.sent).toEqual([]);

    sockets[0]!.open();
    const [a, b] = sockets[0]!.sent;
    expect(a).toEqual({ id: a!.id, cmd: 'has_identity', args: {} });
    expect(b).toEqual({ id: b!.id, cmd: 'unlock_identity', args: { password: 'pw', username: null } });
    expect(a!.id).not.toBe(b!.id);

    // Answers may come back in any order; each settles its own call.
    sockets[0]!.reply({ id: b!.id, err: 'Wrong password' });
    sockets[0]!.reply({ id: a!.id, ok: false });
    await expect(first).resolves.toBe(false);
    await expect(second).rejects.toBe('Wrong password');
  });

  it.each([
    ['null value', { ok: null }, null],
    ['missing value', {}, null],
    ['record', { ok: { public_key: 'ab', display_name: null } }, { public_key: 'ab', display_name: null }],
    ['zero', { ok: 0 }, 0],
  ])('resolves a %s as the JSON value', async (_label, frame, expected) => {
    const { transport, sockets } = fakeBridge();
    const result = transport.call('get_identity_info', {});
    sockets[0]!.open();
    sockets[0]!.reply({ id: sockets[0]!.sent[0]!.id, ...frame });
    await expect(result).resolves.toEqual(expected);
  });

  it('ignores frames it cannot match and keeps waiting for the real answer', async () => {
    const { transport, sockets } = fakeBridge();
    const result = transport.call('is_unlocked', {});
    sockets[0]!.open();
    const id = sockets[0]!.sent[0]!.id;
    sockets[0]!.reply('not json');
    sockets[0]!.reply({ id: id + 100, ok: true });
    sockets[0]!.reply({ ok: true });
    sockets[0]!.reply({ id, ok: true });
    await expect(result).resolves.toBe(true);
  });

  it('rejects pending calls naming the command when the socket closes, and reconnects on the next call', async () => {
    const { transport, sockets } = fakeBridge();
    const pending = transport.call('setup_identity', { username: 'a', password: 'b', displayName: 'a' });
    sockets[0]!.open();
    sockets[0]!.close();
    await expect(pending).rejects.toMatch(/setup_identity.*closed/);

    const next = transport.call('has_identity', {});
    expect(sockets).toHaveLength(2);
    sockets[1]!.open();
    expect(sockets[1]!.sent.map((f) => f.cmd)).toEqual(['has_identity']);
    sockets[1]!.reply({ id: sockets[1]!.sent[0]!.id, ok: true });
    await expect(next).resolves.toBe(true);
  });

  it('rejects calls queued on a socket that never opened', async () => {
    const { transport, sockets } = fakeBridge();
    const pending = transport.call('has_identity', {});
    sockets[0]!.close();
    await expect(pending).rejects.toMatch(/has_identity/);
  });
});

describe('the core lost in browser mode', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('counts the bridge gone only when a socket that dropped cannot be opened again', async () => {
    const { transport, sockets, link, last } = fakeBridge();
    const pending = transport.call('db_add_message', { message: {} });
    last().open();
    // A command's own error is an answer: the core is there.
    last().reply({ id: last().sent[0]!.id, err: 'insert failed: disk I/O error' });
    await expect(pending).rejects.toBe('insert failed: disk I/O error');
    expect(link.getSnapshot()).toBe(false);

    // The socket drops and a new one is tried at once; it opens: nothing was lost.
    last().close();
    expect(sockets).toHaveLength(2);
    last().open();
    expect(link.getSnapshot()).toBe(false);

    // It drops again and the next one never opens: the bridge is gone.
    last().close();
    expect(sockets).toHaveLength(3);
    last().close();
    expect(link.getSnapshot()).toBe(true);
    // Calls while it is gone still fail with their own text, naming the command.
    const during = transport.call('db_mark_delivered_batch', { ids: ['a'], status: 2 });
    last().close();
    await expect(during).rejects.toBe('command db_mark_delivered_batch failed: connection to the bridge closed');
    expect(link.getSnapshot()).toBe(true);
  });

  it('tries again after 1 s, doubling to 30 s, and is reached again once a socket opens', () => {
    const { sockets, link, last, transport } = fakeBridge();
    void transport.call('is_unlocked', {}).catch(() => {});
    last().close();
    expect(link.getSnapshot()).toBe(true);
    const waits: number[] = [];
    for (let i = 0; i < 7; i += 1) {
      const before = sockets.length;
      const start = Date.now();
      while (sockets.length === before) vi.advanceTimersToNextTimer();
      waits.push(Date.now() - start);
      last().close();
    }
    expect(waits).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    vi.advanceTimersToNextTimer();
    last().open();
    expect(link.getSnapshot()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('shell transport', () => {
  it('counts the core lost when the channel fails or answers with no reply, and reached on any reply', async () => {
    const link = createCoreLink();
    let channel: 'broken' | 'garbage' | 'ok' = 'broken';
    const transport = shellTransport(async () => {
      if (channel === 'broken') throw 'command channel unavailable';
      return channel === 'garbage' ? '<html>' : '{"err":"Not unlocked"}';
    }, link);
    await expect(transport.call('is_unlocked', {})).rejects.toBe('command channel unavailable');
    expect(link.getSnapshot()).toBe(true);
    channel = 'ok';
    await expect(transport.call('rotate_identity', {})).rejects.toBe('Not unlocked');
    expect(link.getSnapshot()).toBe(false);
    channel = 'garbage';
    await expect(transport.call('is_unlocked', {})).rejects.toMatch(/is_unlocked.*malformed/);
    expect(link.getSnapshot()).toBe(true);
  });

  it('passes the arguments as JSON text and settles with the reply', async () => {
    const shellInvoke = vi.fn(async (name: string, argsJson: string) =>
      name === 'unlock_identity' ? '{"err":"Wrong password"}' : JSON.stringify({ ok: JSON.parse(argsJson) as unknown }),
    );
    const transport = shellTransport(shellInvoke, createCoreLink());
    await expect(transport.call('echo', { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(transport.call('unlock_identity', { password: 'x' })).rejects.toBe('Wrong password');
    expect(shellInvoke).toHaveBeenCalledWith('unlock_identity', '{"password":"x"}');
  });

  it('turns a malformed reply into an error naming the command', async () => {
    const transport = shellTransport(async () => 'garbage', createCoreLink());
    await expect(transport.call('has_identity', {})).rejects.toMatch(/has_identity/);
  });
});

describe('transport choice', () => {
  beforeEach(() => {
    setCommandTransport(null);
    sessionStorage.clear();
    history.replaceState(null, '', '/');
  });
  afterEach(() => {
    delete window.__quorvaneInvoke;
    setCommandTransport(null);
  });

  it('uses the shell entry point when the shell injected one', async () => {
    window.__quorvaneInvoke = vi.fn(async () => '{"ok":true}');
    await expect(invoke('is_unlocked')).resolves.toBe(true);
    expect(window.__quorvaneInvoke).toHaveBeenCalledWith('is_unlocked', '{}');
  });

  it('outside the shell and without a token fails every call at once, naming the command', async () => {
    const socketSpy = vi.spyOn(globalThis, 'WebSocket');
    await expect(invoke('has_identity')).rejects.toMatch(/has_identity/);
    expect(socketSpy).not.toHaveBeenCalled();
  });

  it('takes the token from the hash, hides it from the URL and keeps it for a reload', () => {
    history.replaceState(null, '', '/unlock?mode=migrate#token=abc123');
    expect(takeBridgeToken()).toBe('abc123');
    expect(location.hash).toBe('');
    expect(location.pathname + location.search).toBe('/unlock?mode=migrate');
    // A reload (or route change) no longer has the hash.
    expect(takeBridgeToken()).toBe('abc123');
  });

  it('prefers a fresh token in the hash over the stored one', () => {
    sessionStorage.setItem('quorvane:bridge-token', 'old');
    history.replaceState(null, '', '/#token=new');
    expect(takeBridgeToken()).toBe('new');
    history.replaceState(null, '', '/');
    expect(takeBridgeToken()).toBe('new');
  });
});
