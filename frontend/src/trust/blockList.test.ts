// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { FakeMessageDb } from '../messaging/testing/fakeMessageDb';
import { recordingLogger } from '../messaging/testing/recordingLogger';
import { BLOCKED_PEERS_SETTING, BlockList } from './blockList';

const BOB = 'b'.repeat(64);
const CAROL = 'c'.repeat(64);

/** App settings and at-rest sealing over a fake store; `failWrites` makes the setting's writes fail. */
function listOver(settings = new Map<string, string>()) {
  const db = new FakeMessageDb();
  const state = { failWrites: false };
  db.extra.set('db_get_app_setting', (a) => settings.get(a.key as string) ?? null);
  db.extra.set('db_set_app_setting', (a) => {
    if (state.failWrites) throw 'insert failed: database is locked';
    settings.set(a.key as string, a.value as string);
    return null;
  });
  db.extra.set('encrypt_at_rest', (a) => `5ea1${a.plaintextHex as string}`);
  db.extra.set('decrypt_at_rest', (a) => {
    const sealed = a.ciphertextHex as string;
    if (!sealed.startsWith('5ea1')) throw 'decrypt failed: aead::Error';
    return sealed.slice(4);
  });
  const logs = { db: recordingLogger(), app: recordingLogger() };
  const list = new BlockList({ call: db.call, log: logs });
  return { list, settings, logs, state, again: () => listOver(settings) };
}

describe('the block list', () => {
  it('blocks and unblocks at once, keeps the list sealed in one app setting, and reads it back after a restart', async () => {
    const { list, settings, again } = listOver();
    const told: number[] = [];
    list.subscribe(() => told.push(list.getSnapshot().size));
    expect(list.block(BOB.toUpperCase())).toBe(true);
    expect(list.block(CAROL)).toBe(true);
    expect(list.block(BOB)).toBe(true);
    expect(list.isBlocked(BOB)).toBe(true);
    expect(told).toEqual([1, 2]);
    await list.settled();
    const stored = settings.get(BLOCKED_PEERS_SETTING)!;
    expect(stored.startsWith('5ea1')).toBe(true);
    expect(stored).not.toContain(BOB);

    const restarted = again().list;
    await restarted.load();
    expect([...restarted.getSnapshot()].sort()).toEqual([BOB, CAROL]);
    restarted.unblock(BOB);
    restarted.unblock(BOB);
    await restarted.settled();
    const third = again().list;
    await third.load();
    expect([...third.getSnapshot()]).toEqual([CAROL]);
    third.unblock(CAROL);
    await third.settled();
    expect(settings.get(BLOCKED_PEERS_SETTING)).toBe('');
  });

  it.each([
    ['no setting', null],
    ['an empty setting', ''],
    ['a value sealed by no one', 'not sealed'],
    ['sealed text that is no JSON', `5ea1${Buffer.from('{oops').toString('hex')}`],
    ['sealed JSON that is no list', `5ea1${Buffer.from('{"a":1}').toString('hex')}`],
  ])('starts empty from %s', async (_label, stored) => {
    const settings = new Map<string, string>();
    if (stored !== null) settings.set(BLOCKED_PEERS_SETTING, stored);
    const { list } = listOver(settings);
    await list.load();
    expect(list.getSnapshot().size).toBe(0);
  });

  it('passes over what is no peer id, in the stored list and from the caller', async () => {
    const stored = JSON.stringify([BOB, 'not-a-peer', 42, null, CAROL.slice(1)]);
    const { list } = listOver(new Map([[BLOCKED_PEERS_SETTING, `5ea1${Buffer.from(stored).toString('hex')}`]]));
    await list.load();
    expect([...list.getSnapshot()]).toEqual([BOB]);
    expect(list.block('nobody')).toBe(false);
    expect(list.getSnapshot().size).toBe(1);
  });

  it('a block made before the stored list is read is added to it, not written over it', async () => {
    const { list: first, again } = listOver();
    first.block(BOB);
    await first.settled();
    const { list, settings } = again();
    list.block(CAROL);
    await list.load();
    await list.settled();
    expect([...list.getSnapshot()].sort()).toEqual([BOB, CAROL]);
    const restarted = listOver(settings).list;
    await restarted.load();
    expect([...restarted.getSnapshot()].sort()).toEqual([BOB, CAROL]);
  });

  it('a failed write is logged and the memory keeps the change; the next change writes the whole list', async () => {
    const { list, logs, state, again } = listOver();
    state.failWrites = true;
    list.block(BOB);
    await list.settled();
    expect(list.isBlocked(BOB)).toBe(true);
    expect(logs.db.texts('error')).toEqual(['failed to persist blocked peers: insert failed: database is locked']);
    state.failWrites = false;
    list.block(CAROL);
    await list.settled();
    const restarted = again().list;
    await restarted.load();
    expect([...restarted.getSnapshot()].sort()).toEqual([BOB, CAROL]);
  });
});
