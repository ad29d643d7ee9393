import { afterEach, describe, expect, expectTypeOf, it } from 'vitest';
import { invoke, setCommandTransport } from './commands';
import {
  nativeCommandTable,
  type ChatMessageRow,
  type IdentityInfo,
  type NativeArgs,
  type NativeInvoke,
  type NativeResult,
} from './nativeCommands';
import { fakeCommands } from './testing/fakeCommands';

describe('native command map', () => {
  afterEach(() => setCommandTransport(null));

  it('describes arguments in reading order with their kinds and optionality', () => {
    const table = new Map(nativeCommandTable().map((c) => [c.name, c.args]));
    expect(table.size).toBe(76);
    expect(table.get('unlock_identity')).toEqual([
      { name: 'password', type: 'text', optional: false },
      { name: 'username', type: 'text', optional: true },
    ]);
    expect(table.get('db_add_message')).toEqual([{ name: 'message', type: 'record', optional: false }]);
    expect(table.get('read_file_chunk')?.map((a) => a.type)).toEqual(['text', 'unsigned', 'unsigned']);
    expect(table.get('has_identity')).toEqual([]);
  });

  it('types arguments and results by the command name', async () => {
    const calls = fakeCommands({
      get_identity_info: () => ({ public_key: 'ab', fingerprint: 'ab', display_name: null }),
      db_mark_delivered: () => null,
    });
    const info = await invoke('get_identity_info');
    expectTypeOf(info).toEqualTypeOf<IdentityInfo>();
    await invoke('db_mark_delivered', { id: 'm1' });
    await invoke('db_mark_delivered', { id: 'm1', status: null });
    expect(calls).toEqual([
      { name: 'get_identity_info', args: {} },
      { name: 'db_mark_delivered', args: { id: 'm1' } },
      { name: 'db_mark_delivered', args: { id: 'm1', status: null } },
    ]);

    expectTypeOf<NativeArgs<'unlock_identity'>>().toEqualTypeOf<{ password: string; username?: string | null }>();
    expectTypeOf<NativeResult<'db_get_messages_since'>>().toEqualTypeOf<ChatMessageRow[]>();
    expectTypeOf<NativeResult<'db_get_known_key'>>().toEqualTypeOf<
      { peerId: string; x25519Public: string; firstSeen: number; lastSeen: number; displayName: string } | null
    >();
    // Checked by the type checker only: these calls must not compile.
    const typeErrors = () => {
      // @ts-expect-error a required argument is missing
      void invoke('sign_key_exchange', {});
      // @ts-expect-error an argument of the wrong kind
      void invoke('db_prune_deleted_ids', { maxKeep: '5' });
      // @ts-expect-error a command with required arguments called without any
      void invoke('setup_identity');
    };
    expect(typeof typeErrors).toBe('function');
  });

  it('types a call function that a module is handed as the wrapper itself', async () => {
    fakeCommands({ db_get_app_setting: ({ key }) => (key === 'theme' ? 'dark' : null) });
    const call: NativeInvoke = invoke;
    const theme = await call('db_get_app_setting', { key: 'theme' });
    expectTypeOf(theme).toEqualTypeOf<string | null>();
    expect(theme).toBe('dark');
    // Checked by the type checker only: these calls must not compile.
    const typeErrors = (handed: NativeInvoke) => {
      // @ts-expect-error no such command
      void handed('db_get_everything');
      // @ts-expect-error an argument of the wrong kind
      void handed('db_get_known_key', { peerId: 7 });
    };
    expect(typeof typeErrors).toBe('function');
  });

  it('keeps the untyped form for callers that name the result type themselves', async () => {
    fakeCommands({ has_identity: () => true });
    const answer = await invoke<boolean>('has_identity');
    expectTypeOf(answer).toEqualTypeOf<boolean>();
    expect(answer).toBe(true);
  });
});
