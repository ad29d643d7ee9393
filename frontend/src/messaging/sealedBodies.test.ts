import { describe, expect, it } from 'vitest';
import type { ChatMessage } from './messageStore';
import { MAX_BATCH, SealedBodies, type BodyKeys, type OpenedBody, type SealedBodiesDeps } from './sealedBodies';
import { FakeMessageDb } from './testing/fakeMessageDb';
import { recordingLogger } from './testing/recordingLogger';

const ME = 'a'.repeat(64);
const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);
const GROUP = '01JGROUP0000000000000000AA';
const KEY = { [ME]: '1'.repeat(64), [BOB]: '2'.repeat(64), [CAROL]: '3'.repeat(64) } as Record<string, string>;
const GROUP_NOW = '4'.repeat(64);
const GROUP_BEFORE = '5'.repeat(64);

/** Sealed for a direct conversation: only the other party's key and id open it. */
const sealDirect = (peer: string, text: string) => `${KEY[peer]}|${peer}|${text}`;
const sealGroup = (key: string, text: string) => `${key}#${text}`;

let seq = 0;
function msg(fields: Partial<ChatMessage>): ChatMessage {
  seq += 1;
  return {
    id: `01J${String(seq).padStart(23, '0')}`,
    senderPeerId: BOB,
    senderName: 'bob',
    recipientPeerId: ME,
    body: sealDirect(BOB, `text ${seq}`),
    timestamp: 1,
    encrypted: true,
    messageType: 'text',
    ...fields,
  };
}

/** The opening of a body that has a key: never null here. */
function opening(bodies: SealedBodies, m: ChatMessage): Promise<string> {
  const open = bodies.open(m);
  if (open === null) throw new Error(`no key opens ${m.id}`);
  return open;
}

function rig(deps: Partial<Omit<SealedBodiesDeps, 'keys'>> & { keys?: Partial<BodyKeys> } = {}) {
  const { keys: keyOverrides, ...rest } = deps;
  const db = new FakeMessageDb();
  db.extra.set('decrypt_from_peer', (a) => {
    const [key, peer, text] = String(a.ciphertextHex).split('|');
    if (key !== a.remoteX25519PublicHex || peer !== a.remotePeerId) throw 'decrypt failed: aead::Error';
    return text;
  });
  db.extra.set('decrypt_group_message', (a) => {
    const [key, text] = String(a.ciphertextHex).split('#');
    if (key !== a.keyHex) throw 'decrypt failed: aead::Error';
    return text;
  });
  const logs = recordingLogger();
  const opened: OpenedBody[][] = [];
  const groupKeys = new Map<string, string[]>([[GROUP, [GROUP_NOW, GROUP_BEFORE]]]);
  const bodies = new SealedBodies({
    call: db.call,
    keys: {
      localPeerId: () => ME,
      peerKey: (peer) => KEY[peer],
      groupKeys: (id) => groupKeys.get(id) ?? [],
      ...keyOverrides,
    },
    isGroup: (id) => groupKeys.has(id),
    onOpened: (list) => opened.push([...list]),
    log: logs,
    ...rest,
  });
  const batches = () => db.callsOf('decrypt_batch').map((a) => a.requests as unknown[]);
  return { db, bodies, logs, opened, groupKeys, batches };
}

describe('opening sealed bodies', () => {
  it('opens what one task asks for in one call, each with the key of its conversation or group', async () => {
    const { bodies, batches, opened } = rig();
    const received = msg({ body: sealDirect(BOB, 'from bob') });
    const own = msg({ senderPeerId: ME, recipientPeerId: CAROL, body: sealDirect(CAROL, 'to carol') });
    const inGroup = msg({ recipientPeerId: GROUP, body: sealGroup(GROUP_NOW, 'to all') });
    const texts = await Promise.all([received, own, inGroup].map((m) => opening(bodies, m)));
    expect(texts).toEqual(['from bob', 'to carol', 'to all']);
    expect(batches()).toEqual([
      [
        { remoteX25519PublicHex: KEY[BOB], remotePeerId: BOB, ciphertextHex: received.body },
        { remoteX25519PublicHex: KEY[CAROL], remotePeerId: CAROL, ciphertextHex: own.body },
        { keyHex: GROUP_NOW, ciphertextHex: inGroup.body },
      ],
    ]);
    expect(opened).toHaveLength(1);
    expect(opened[0]!.map((o) => o.text)).toEqual(texts);
    expect(bodies.cached(own)).toBe('to carol');
    // Kept: asking again makes no call.
    await bodies.open(own);
    expect(batches()).toHaveLength(1);
  });

  it('opens a message of a former id with the key pair of the ids it names', async () => {
    const ME_BEFORE = '9'.repeat(64);
    const BOB_BEFORE = '8'.repeat(64);
    const X_ME_BEFORE = '6'.repeat(64);
    const X_BOB_BEFORE = '7'.repeat(64);
    const keys = { ...KEY, [BOB_BEFORE]: X_BOB_BEFORE };
    const { bodies, batches } = rig({
      keys: { peerKey: (peer) => keys[peer], formerLocalKey: (id) => (id === ME_BEFORE ? X_ME_BEFORE : undefined) },
    });
    const cases = [
      // Ours before we rotated: our former pair, the other party's pinned key.
      { m: msg({ senderPeerId: ME_BEFORE, recipientPeerId: BOB }), request: { remoteX25519PublicHex: KEY[BOB], remotePeerId: BOB, localPeerId: ME_BEFORE } },
      { m: msg({ senderPeerId: BOB, recipientPeerId: ME_BEFORE }), request: { remoteX25519PublicHex: KEY[BOB], remotePeerId: BOB, localPeerId: ME_BEFORE } },
      { m: msg({ senderPeerId: ME_BEFORE, recipientPeerId: ME_BEFORE }), request: { remoteX25519PublicHex: X_ME_BEFORE, remotePeerId: ME_BEFORE, localPeerId: ME_BEFORE } },
      // A peer's id before it rotated: the key pinned for that old id, our pair of today.
      { m: msg({ senderPeerId: BOB_BEFORE, recipientPeerId: ME }), request: { remoteX25519PublicHex: X_BOB_BEFORE, remotePeerId: BOB_BEFORE } },
      { m: msg({ senderPeerId: ME, recipientPeerId: BOB_BEFORE }), request: { remoteX25519PublicHex: X_BOB_BEFORE, remotePeerId: BOB_BEFORE } },
    ];
    for (const { m } of cases) void opening(bodies, m);
    await Promise.resolve();
    expect(batches()).toEqual([cases.map(({ m, request }) => ({ ...request, ciphertextHex: m.body }))]);
  });

  it('splits at 5 000 requests, and earlier when the sealed texts are long', async () => {
    const plenty = rig();
    const many = Array.from({ length: MAX_BATCH + 1 }, () => msg({}));
    await Promise.all(many.map((m) => opening(plenty.bodies, m)));
    expect(plenty.batches().map((b) => b.length)).toEqual([MAX_BATCH, 1]);

    // Each of these carries 64 + 64 + 430 characters: two fit in 1 200, a third does not.
    const narrow = rig({ maxCharsPerCall: 1_200 });
    const long = Array.from({ length: 3 }, () => msg({ body: sealDirect(BOB, 'x'.repeat(300)) }));
    const texts = await Promise.all(long.map((m) => opening(narrow.bodies, m)));
    expect(narrow.batches().map((b) => b.length)).toEqual([2, 1]);
    expect(texts).toEqual(['x'.repeat(300), 'x'.repeat(300), 'x'.repeat(300)]);
  });

  it('one body that does not open fails alone, logged with the command’s text', async () => {
    const { bodies, logs, opened } = rig();
    const good = msg({});
    const bad = msg({ body: sealDirect(CAROL, 'not for bob') });
    const badGroup = msg({ recipientPeerId: GROUP, body: 'garbage' });
    const results = await Promise.allSettled([good, bad, badGroup].map((m) => opening(bodies, m)));
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'rejected', 'rejected']);
    expect((results[1] as PromiseRejectedResult).reason).toBe('decrypt failed: aead::Error');
    expect(logs.texts('warn')).toEqual([
      'failed to decrypt message decrypt failed: aead::Error',
      'failed to decrypt group message decrypt failed: aead::Error',
    ]);
    expect(opened.flat().map((o) => o.message.id)).toEqual([good.id]);
    expect(bodies.cached(bad)).toBeUndefined();
  });

  it("a group body tries the group's earlier keys in later calls, newest first", async () => {
    const { bodies, batches, logs } = rig();
    const old = msg({ recipientPeerId: GROUP, body: sealGroup(GROUP_BEFORE, 'before the removal') });
    await expect(bodies.open(old)).resolves.toBe('before the removal');
    expect(batches().map((b) => (b[0] as { keyHex: string }).keyHex)).toEqual([GROUP_NOW, GROUP_BEFORE]);
    expect(logs.texts('warn')).toEqual([]);
  });

  it('without a key it opens nothing; an unsealed body is its own text', async () => {
    const { bodies, groupKeys, batches } = rig();
    groupKeys.set('01JKEYLESS00000000000000AA', []);
    expect(bodies.open(msg({ senderPeerId: 'd'.repeat(64) }))).toBeNull();
    // A group without a key is not opened as a direct message of its sender.
    expect(bodies.open(msg({ recipientPeerId: '01JKEYLESS00000000000000AA' }))).toBeNull();
    await expect(bodies.open(msg({ encrypted: false, body: 'plain' }))).resolves.toBe('plain');
    expect(batches()).toEqual([]);
  });

  it('asks once for a body asked for twice while it opens; an edit is a new body', async () => {
    const { bodies, batches } = rig();
    const m = msg({});
    const first = bodies.open(m);
    expect(bodies.isOpening(m)).toBe(true);
    expect(bodies.open(m)).toBe(first);
    await first;
    expect(bodies.isOpening(m)).toBe(false);
    const edited = { ...m, body: sealDirect(BOB, 'edited'), edited: true, editedAt: 5 };
    await expect(bodies.open(edited)).resolves.toBe('edited');
    expect(bodies.cached(m)).not.toBe(bodies.cached(edited));
    expect(batches().map((b) => b.length)).toEqual([1, 1]);
  });

  it('keeps no text for a message deleted or edited meanwhile, but still answers the caller', async () => {
    const current = new Set<string>();
    const { bodies, opened } = rig({ isCurrent: (m) => current.has(m.id) });
    const gone = msg({});
    const kept = msg({});
    current.add(kept.id);
    const texts = await Promise.all([opening(bodies, gone), opening(bodies, kept)]);
    expect(texts.every((t) => typeof t === 'string')).toBe(true);
    expect(bodies.cached(gone)).toBeUndefined();
    expect(opened.flat().map((o) => o.message.id)).toEqual([kept.id]);
  });

  it('a call that fails rejects each of its requests with its text', async () => {
    const { db, bodies, logs } = rig();
    db.fail('decrypt_batch');
    const results = await Promise.allSettled([opening(bodies, msg({})), bodies.openRequest({ keyHex: GROUP_NOW, ciphertextHex: 'x' })]);
    expect(results.map((r) => (r as PromiseRejectedResult).reason as unknown)).toEqual([
      'decrypt_batch failed: disk I/O error',
      'decrypt_batch failed: disk I/O error',
    ]);
    // Only the body opened for display is logged here; the caller of a plain request logs its own.
    expect(logs.texts('warn')).toEqual(['failed to decrypt message decrypt_batch failed: disk I/O error']);
  });

  it('a plain request shares the call and keeps nothing', async () => {
    const { bodies, batches, opened } = rig();
    const [a, b] = await Promise.all([
      bodies.openRequest({ remoteX25519PublicHex: KEY[BOB]!, remotePeerId: BOB, ciphertextHex: sealDirect(BOB, 'note') }),
      opening(bodies, msg({})),
    ]);
    expect(a).toBe('note');
    expect(typeof b).toBe('string');
    expect(batches()).toHaveLength(1);
    expect(opened.flat()).toHaveLength(1);
  });

  it('with single opens, one single command per body', async () => {
    const { db, bodies } = rig({ singleOpens: true });
    const bad = msg({ body: 'garbage' });
    await Promise.allSettled([opening(bodies, msg({})), opening(bodies, msg({ recipientPeerId: GROUP, body: sealGroup(GROUP_BEFORE, 'g') })), opening(bodies, bad)]);
    expect(db.calls.map((c) => c.name)).toEqual(['decrypt_from_peer', 'decrypt_group_message', 'decrypt_from_peer', 'decrypt_group_message']);
    expect(bodies.cached(bad)).toBeUndefined();
  });
});
