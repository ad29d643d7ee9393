import { afterEach, describe, expect, it } from 'vitest';
import { setCommandTransport } from '../services/commands';
import { fakeCommands } from '../services/testing/fakeCommands';
import type { ClientSession } from './clientSession';
import { installTestHooks } from './testHooks';

describe('test hooks: native commands named at run time', () => {
  let remove = () => {};
  afterEach(() => {
    remove();
    setCommandTransport(null);
  });

  // The command hook reads nothing of the session.
  function hooks() {
    remove = installTestHooks({} as ClientSession);
    return window.__quorvaneTest!;
  }

  it('passes a command of the map with arguments of its shape on unchanged', async () => {
    const calls = fakeCommands({ db_get_known_key: () => null, db_get_all_group_keys: () => [] });
    await expect(hooks().command('db_get_known_key', { peerId: 'ab' })).resolves.toBeNull();
    await expect(hooks().command('db_get_all_group_keys')).resolves.toEqual([]);
    expect(calls).toEqual([
      { name: 'db_get_known_key', args: { peerId: 'ab' } },
      { name: 'db_get_all_group_keys', args: {} },
    ]);
  });

  it.each<[string, string, Record<string, unknown> | undefined, string]>([
    ['an unknown command', 'db_get_everything', {}, 'unknown command db_get_everything'],
    ['a name from the prototype', 'toString', {}, 'unknown command toString'],
    ['a missing argument', 'db_get_known_key', {}, 'db_get_known_key: peerId is missing'],
    ['an argument of another kind', 'db_save_known_key', { peerId: 'ab', x25519Public: 5 }, 'db_save_known_key: x25519Public is not text'],
    ['an argument the command does not take', 'db_get_all_group_keys', { groupId: 'g' }, 'db_get_all_group_keys: no argument groupId'],
  ])('refuses %s before anything is called', async (_case, name, args, error) => {
    const calls = fakeCommands({});
    await expect(hooks().command(name, args)).rejects.toThrow(error);
    expect(calls).toEqual([]);
  });
});
