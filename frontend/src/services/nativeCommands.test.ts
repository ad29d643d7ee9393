import { afterEach, describe, expect, expectTypeOf, it } from 'vitest';
import { invoke, setCommandTransport } from './commands';
import {
  checkNativeArgs,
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
    expect(table.size).toBe(89);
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

  it('has no untyped form: a call outside the map fails the type check', () => {
    const nameKnownAtRunTime: string = 'has_identity';
    const argsUnchecked: Record<string, unknown> = { peerId: 'ab' };
    // Checked by the type checker only: these calls must not compile.
    const typeErrors = () => {
      // @ts-expect-error a result type named by hand
      void invoke<boolean>('has_identity');
      // @ts-expect-error a command name that is no command of the map
      void invoke('db_get_everything');
      // @ts-expect-error a name known only at run time (check it with isNativeCommand first)
      void invoke(nameKnownAtRunTime);
      // @ts-expect-error arguments of no declared shape
      void invoke('db_get_known_key', argsUnchecked);
    };
    expect(typeof typeErrors).toBe('function');
  });

  it.each<[string, Parameters<typeof checkNativeArgs>[0], unknown, string | null]>([
    ['required text given', 'db_get_known_key', { peerId: 'ab' }, null],
    ['optional arguments left out', 'db_get_all_messages', {}, null],
    ['optional arguments null', 'db_mark_delivered', { id: 'm1', status: null }, null],
    ['no arguments for a command that takes none', 'has_identity', {}, null],
    ['a record argument', 'db_apply_changes', { changes: [] }, null],
    ['lists of their kind', 'save_file', { path: 'a.txt', data: [0, 255] }, null],
    ['a required argument missing', 'db_get_known_key', {}, 'db_get_known_key: peerId is missing'],
    ['a required argument null', 'db_get_known_key', { peerId: null }, 'db_get_known_key: peerId is missing'],
    ['text of another kind', 'db_get_known_key', { peerId: 7 }, 'db_get_known_key: peerId is not text'],
    ['an argument the command does not take', 'db_get_known_key', { peerId: 'ab', all: true }, 'db_get_known_key: no argument all'],
    ['an integer with a fraction', 'db_prune_deleted_ids', { maxKeep: 1.5 }, 'db_prune_deleted_ids: maxKeep is not integer'],
    ['a negative unsigned', 'read_file_chunk', { path: 'a', offset: -1, length: 1 }, 'read_file_chunk: offset is not unsigned'],
    ['an int32 out of range', 'db_mark_delivered', { id: 'm1', status: 2 ** 31 }, 'db_mark_delivered: status is not int32'],
    ['a text list holding a number', 'db_mark_delivered_batch', { ids: ['a', 1], status: 2 }, 'db_mark_delivered_batch: ids is not text_list'],
    ['a byte above 255', 'save_file', { path: 'a', data: [256] }, 'save_file: data is not byte_list'],
    ['a record that is a text', 'db_add_message', { message: 'm' }, 'db_add_message: message is not record'],
    ['arguments that are an array', 'has_identity', [], 'has_identity: the arguments are no object'],
    ['arguments that are null', 'has_identity', null, 'has_identity: the arguments are no object'],
    ['an argument inherited from the prototype only', 'db_get_known_key', Object.create({ peerId: 'ab' }), 'db_get_known_key: peerId is missing'],
  ])('checks arguments given as data: %s', (_case, name, args, error) => {
    const checked = checkNativeArgs(name, args);
    if (error === null) expect(checked).toEqual([args]);
    else expect(checked).toBe(error);
  });
});

