// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { ChatMessage } from './envelope';
import { HELD_PEERS_SETTING, heldMessagesSetting, MAX_HELD_RECORD_CHARS, StrangerHold } from './strangerHold';
import { FakeMessageDb } from './testing/fakeMessageDb';
import { recordingLogger } from './testing/recordingLogger';
import { utf8ToHex } from './textAtRest';

const ME = 'a1'.repeat(32);
const stranger = (n: number): string => n.toString(16).padStart(4, '0').repeat(16);
const S = stranger(1);
const NOW = 1_750_000_000_000;

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const TIME_PART = Array.from({ length: 10 }, (_, i) => CROCKFORD[Math.floor(NOW / 32 ** (9 - i)) % 32]).join('');
/** A ULID of time `NOW` whose random part orders by `n`. */
const idAt = (n: number): string => `${TIME_PART}${[...n.toString(32).padStart(16, '0')].map((d) => CROCKFORD[parseInt(d, 32)]).join('')}`;
let counter = 0;
function message(from: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  counter += 1;
  return { id: idAt(counter), senderPeerId: from, senderName: 'someone', recipientPeerId: ME, body: `text ${counter}`, timestamp: NOW, encrypted: false, messageType: 'text', ...fields };
}

/** Settings and at-rest sealing over a fake store: sealed values carry a prefix and the hex of the text. */
function holdOver(db = new FakeMessageDb(), settings = new Map<string, string>()) {
  db.extra.set('db_get_app_setting', (a) => settings.get(a.key as string) ?? null);
  db.extra.set('db_set_app_setting', (a) => void settings.set(a.key as string, a.value as string));
  db.extra.set('encrypt_at_rest', (a) => `5ea1${a.plaintextHex as string}`);
  db.extra.set('decrypt_at_rest', (a) => {
    const sealed = a.ciphertextHex as string;
    if (!sealed.startsWith('5ea1')) throw 'decrypt failed: aead::Error';
    return sealed.slice(4);
  });
  const logs = { webrtc: recordingLogger(), db: recordingLogger() };
  const hold = new StrangerHold({ call: db.call, now: () => NOW, log: logs });
  return { hold, db, settings, logs, reload: () => holdOver(new FakeMessageDb(), settings) };
}

describe('the hold on strangers', () => {
  it('keeps 50 per stranger and 500 in all; beyond, drops with one line per stranger', () => {
    const { hold, logs } = holdOver();
    const outcomes = Array.from({ length: 53 }, () => hold.hold(message(S)));
    expect(outcomes.filter((o) => o === 'held')).toHaveLength(50);
    expect(outcomes.slice(50)).toEqual(['dropped', 'dropped', 'dropped']);
    for (let s = 2; s <= 10; s += 1) for (let i = 0; i < 50; i += 1) hold.hold(message(stranger(s)));
    expect(hold.getSnapshot().total).toBe(500);
    expect(hold.hold(message(stranger(11)))).toBe('dropped');
    expect(hold.hold(message(stranger(11)))).toBe('dropped');
    expect(logs.webrtc.texts('warn')).toEqual([
      `dropped messages from stranger 00010001... — 50 held from this stranger`,
      `dropped messages from stranger 000b000b... — 500 held from strangers`,
    ]);
    expect(logs.webrtc.texts('info').filter((l) => l.startsWith('holding messages from stranger'))).toHaveLength(10);
  });

  it('refuses a held id and a record padded past the size a real message has', () => {
    const { hold } = holdOver();
    const first = message(S);
    expect(hold.hold(first)).toBe('held');
    expect(hold.hold({ ...first, body: 'changed' })).toBe('duplicate');
    expect(hold.hold(message(S, { replyTo: 'r'.repeat(MAX_HELD_RECORD_CHARS) }))).toBe('dropped');
    const longest = message(S, { body: 'ab'.repeat(15_028), encrypted: true });
    expect(hold.hold(longest)).toBe('held');
    expect(hold.heldFrom(S).map((m) => m.body)).toEqual([first.body, longest.body]);
  });

  it('hands out snapshots in id order with the newest name; taking releases room and the drop line', () => {
    const { hold, logs } = holdOver();
    const later = message(S, { senderName: 'new name' });
    const earlier = { ...message(S, { senderName: 'old name' }), id: idAt(0) };
    hold.hold(later);
    const before = hold.getSnapshot();
    hold.hold(earlier);
    expect(before.peers[0]!.messages).toEqual([later]);
    expect(hold.getSnapshot().peers).toEqual([{ peerId: S, displayName: 'new name', messages: [earlier, later] }]);
    for (let i = 0; i < 60; i += 1) hold.hold(message(S));
    expect(hold.take(S)).toHaveLength(50);
    expect(hold.getSnapshot()).toEqual({ peers: [], total: 0 });
    for (let i = 0; i < 51; i += 1) hold.hold(message(S));
    expect(logs.webrtc.texts('warn')).toHaveLength(2);
  });

  it('survives a restart sealed at rest, one entry per stranger; a burst is written in a few writes', async () => {
    const { hold, db, settings, reload } = holdOver();
    const T = stranger(2);
    const fromS = Array.from({ length: 50 }, () => message(S, { body: 'secret words' }));
    for (const m of fromS) hold.hold(m);
    hold.hold(message(T));
    await hold.settled();
    expect(db.callsOf('db_set_app_setting').length).toBeLessThanOrEqual(5);
    for (const value of settings.values()) {
      expect(value.startsWith('5ea1')).toBe(true);
      expect(value).not.toContain('secret words');
    }
    expect([...settings.keys()].sort()).toEqual([HELD_PEERS_SETTING, heldMessagesSetting(S), heldMessagesSetting(T)].sort());

    const next = reload();
    await next.hold.load();
    expect(next.hold.heldFrom(S)).toEqual(fromS);
    expect(next.hold.getSnapshot().total).toBe(51);
    expect(next.logs.db.texts('info')).toContain('loaded 51 held messages from 2 strangers');
    // Loading wrote nothing back.
    expect(next.db.callsOf('db_set_app_setting')).toHaveLength(0);

    expect(next.hold.discard(S)).toBe(50);
    await next.hold.settled();
    expect(settings.get(heldMessagesSetting(S))).toBe('');
    const third = reload();
    await third.hold.load();
    expect(third.hold.getSnapshot().peers.map((p) => p.peerId)).toEqual([T]);
  });

  it('loads what it can: a damaged entry, records that fail the check or name another sender, the limits', async () => {
    const { settings, reload } = holdOver();
    const T = stranger(2);
    const U = stranger(3);
    const sealed = (value: unknown) => `5ea1${utf8ToHex(JSON.stringify(value))}`;
    const good = message(T);
    settings.set(HELD_PEERS_SETTING, sealed([S, T, U, 42]));
    settings.set(heldMessagesSetting(S), 'ffff');
    settings.set(heldMessagesSetting(T), sealed([good, { ...message(T), timestamp: 'soon' }, message(U), 'junk']));
    settings.set(heldMessagesSetting(U), sealed(Array.from({ length: 70 }, () => message(U))));
    const { hold, logs } = reload();
    await hold.load();
    expect(hold.heldFrom(T)).toEqual([good]);
    expect(hold.heldFrom(U)).toHaveLength(50);
    expect(logs.db.texts('warn')).toEqual(['failed to load held messages from 00010001...: decrypt failed: aead::Error']);

    settings.set(HELD_PEERS_SETTING, 'not sealed');
    const broken = reload();
    await broken.hold.load();
    expect(broken.hold.getSnapshot().total).toBe(0);
    expect(broken.logs.db.texts('warn')).toEqual(['failed to load held messages: decrypt failed: aead::Error']);
  });

  it('a write that fails is logged; memory keeps the messages and the next change writes what failed', async () => {
    const { hold, db, settings, logs } = holdOver();
    db.fail('db_set_app_setting', 2);
    hold.hold(message(S));
    await hold.settled();
    expect(logs.db.texts('error')).toContain('failed to persist held messages: db_set_app_setting failed: disk I/O error');
    expect(hold.heldFrom(S)).toHaveLength(1);
    hold.hold(message(S));
    await hold.settled();
    // Both entries failed the first time; the next change writes both.
    expect(settings.get(heldMessagesSetting(S))).toMatch(/^5ea1/);
    expect(settings.get(HELD_PEERS_SETTING)).toBe(`5ea1${utf8ToHex(JSON.stringify([S]))}`);
  });
});
