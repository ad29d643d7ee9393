import { MAX_GROUP_MEMBERS } from '../messaging/envelope';
import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { createEventStore, type ReadableStore } from '../services/eventStore';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { normalizePeerId } from '../trust/peerIds';

export interface Group {
  id: string;
  name: string;
  /** Every member including the creator, lower-case peer ids. */
  members: readonly string[];
  /** Absent when unknown: such a group takes no removals and never changes its key. */
  creatorPeerId?: string;
}

/** What screens read; replaced as a whole on every change. */
export interface GroupSnapshot {
  groups: readonly Group[];
  byId: ReadonlyMap<string, Group>;
}

interface GroupKeyRow {
  groupId: string;
  symmetricKey: string;
}

/** App setting: the earlier keys of each group, each sealed at rest, as JSON {groupId: [sealed, …]}. */
export const GROUP_KEY_HISTORY_SETTING = 'group_key_history_v1';
/** App setting: the ids of the groups the user left, as a JSON array. */
export const LEFT_GROUPS_SETTING = 'left_groups_v1';

const GROUP_KEY = /^[0-9a-f]{64}$/;

/** Longest group name, in UTF-16 code units (as display names). */
export const MAX_GROUP_NAME_CHARS = 50;

/** The name cut to `MAX_GROUP_NAME_CHARS`, never inside a surrogate pair. */
export function cappedGroupName(name: string): string {
  if (name.length <= MAX_GROUP_NAME_CHARS) return name;
  const cut = name.slice(0, MAX_GROUP_NAME_CHARS);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

export interface GroupStoreDeps {
  call: NativeInvoke;
  /** The local peer id, once known. */
  localPeerId(): string | null;
  log?: { db?: CategoryLogger; crypto?: CategoryLogger };
}

const EMPTY: GroupSnapshot = { groups: [], byId: new Map() };

/** Distinct valid peer ids in lower case, in their first order. */
export function normalizeMembers(members: readonly unknown[]): string[] {
  const seen = new Set<string>();
  for (const member of members) {
    const id = normalizePeerId(member);
    if (id !== null) seen.add(id);
  }
  return [...seen];
}

/**
 * Groups and their keys in memory, mirrored to the native store in the
 * background (keys sealed at rest). Besides the current key, which alone
 * seals, a group keeps the keys it held before each change so that earlier
 * messages still open; they are kept sealed in the app settings and dropped
 * with the group. The ids of groups the user left are remembered there too.
 */
export class GroupStore implements ReadableStore<GroupSnapshot> {
  private readonly groups = new Map<string, Group>();
  private readonly keys = new Map<string, string>();
  private readonly earlier = new Map<string, string[]>();
  private readonly sealedForm = new Map<string, string>();
  private readonly left = new Set<string>();
  private readonly events = createEventStore();
  private snapshot: GroupSnapshot = EMPTY;
  private historyWrites: Promise<unknown> = Promise.resolve();
  private leftWrites: Promise<unknown> = Promise.resolve();
  private readonly call: NativeInvoke;
  private readonly db: CategoryLogger;
  private readonly crypto: CategoryLogger;

  constructor(private readonly deps: GroupStoreDeps) {
    this.call = deps.call;
    this.db = deps.log?.db ?? log.db;
    this.crypto = deps.log?.crypto ?? log.crypto;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): GroupSnapshot => this.snapshot;

  allGroups(): readonly Group[] {
    return this.snapshot.groups;
  }

  getGroup(id: string): Group | undefined {
    return this.groups.get(id);
  }

  isGroup(id: string): boolean {
    return this.groups.has(id);
  }

  /** The key that seals the group's messages now. */
  readonly groupKey = (id: string): string | undefined => this.keys.get(id);

  /** Every key that may open the group's messages: the current one first, then the earlier ones, newest first. */
  groupKeys(id: string): string[] {
    const current = this.keys.get(id);
    const before = [...(this.earlier.get(id) ?? [])].reverse();
    return current === undefined ? before : [current, ...before.filter((k) => k !== current)];
  }

  /** Whether a held group lists the peer. */
  readonly isGroupMember = (groupId: string, peerId: string): boolean =>
    this.groups.get(groupId)?.members.includes(peerId.toLowerCase()) ?? false;

  /** Ids of the held groups listing both the local user and the peer. */
  readonly sharedGroups = (peerId: string): string[] => {
    const me = this.deps.localPeerId()?.toLowerCase();
    const other = peerId.toLowerCase();
    if (!me) return [];
    const ids: string[] = [];
    for (const group of this.groups.values()) {
      if (group.members.includes(me) && group.members.includes(other)) ids.push(group.id);
    }
    return ids;
  };

  /** Held groups someone else made (they came by invitation); a group without a recorded creator counts. */
  invitedGroupCount(): number {
    const me = this.deps.localPeerId()?.toLowerCase();
    let count = 0;
    for (const group of this.groups.values()) if (group.creatorPeerId !== me) count += 1;
    return count;
  }

  hasLeft(id: string): boolean {
    return this.left.has(id);
  }

  /**
   * Sets the group's key. A different key held before is kept for opening
   * earlier messages. Persists in the background.
   */
  setGroupKey(id: string, key: string): Promise<void> {
    const next = key.toLowerCase();
    const current = this.keys.get(id);
    if (current === next) return Promise.resolve();
    if (current !== undefined) {
      const list = (this.earlier.get(id) ?? []).filter((k) => k !== current && k !== next);
      list.push(current);
      this.earlier.set(id, list);
      this.persistHistory();
    }
    this.keys.set(id, next);
    this.changed();
    return this.sealAndSave(id, next);
  }

  private async sealAndSave(id: string, key: string): Promise<void> {
    try {
      const sealed = await this.call('encrypt_at_rest', { plaintextHex: key });
      await this.call('db_save_group_key', { groupId: id, symmetricKey: sealed });
    } catch (reason) {
      this.db.error('failed to persist group key:', errorText(reason));
    }
  }

  /** Holds a group seen for the first time; false (and nothing changed) when the id is held. */
  addGroupIfNew(record: Group, persistError = 'failed to persist group invite:'): boolean {
    if (this.groups.has(record.id)) return false;
    const group = this.clean(record);
    this.groups.set(group.id, group);
    this.changed();
    void this.call('db_create_group', {
      id: group.id,
      name: group.name,
      members: [...group.members],
      creatorPeerId: group.creatorPeerId ?? '',
    }).catch((reason: unknown) => this.db.error(persistError, errorText(reason)));
    return true;
  }

  /** Holds a group made here with its key (the caller made both). */
  createGroupRecord(record: Group, key: string): Group {
    const group = this.clean(record);
    this.groups.set(group.id, group);
    void this.setGroupKey(group.id, key);
    this.changed();
    void this.call('db_create_group', {
      id: group.id,
      name: group.name,
      members: [...group.members],
      creatorPeerId: group.creatorPeerId ?? '',
    }).catch((reason: unknown) => this.db.error('failed to persist group:', errorText(reason)));
    return group;
  }

  removeMember(groupId: string, peerId: string): boolean {
    const group = this.groups.get(groupId);
    const id = peerId.toLowerCase();
    if (!group || !group.members.includes(id)) return false;
    this.groups.set(groupId, { ...group, members: group.members.filter((m) => m !== id) });
    this.changed();
    void this.call('db_remove_group_member', { groupId, peerId: id }).catch((reason: unknown) =>
      this.db.error('failed to remove group member:', errorText(reason)),
    );
    return true;
  }

  /** Keeps only the held members that `members` lists too (a member list only shrinks). Returns those dropped. */
  narrowMembers(groupId: string, members: readonly string[]): string[] {
    const group = this.groups.get(groupId);
    if (!group) return [];
    const listed = new Set(members);
    const dropped = group.members.filter((m) => !listed.has(m));
    for (const peerId of dropped) this.removeMember(groupId, peerId);
    return dropped;
  }

  /** Drops the group, its key and its earlier keys. */
  async deleteGroup(id: string): Promise<void> {
    const had = this.groups.delete(id);
    this.keys.delete(id);
    for (const key of this.earlier.get(id) ?? []) this.sealedForm.delete(key);
    const hadHistory = this.earlier.delete(id);
    if (had) this.changed();
    if (hadHistory) this.persistHistory();
    try {
      await this.call('db_delete_group', { id });
    } catch (reason) {
      this.db.error('failed to delete group:', errorText(reason));
    }
  }

  /** Remembers that the user left the group, so that its invitations are ignored from now on. */
  markLeft(id: string): Promise<void> {
    this.left.add(id);
    const value = JSON.stringify([...this.left]);
    this.leftWrites = this.leftWrites
      .then(() => this.call('db_set_app_setting', { key: LEFT_GROUPS_SETTING, value }))
      .catch((reason: unknown) => this.db.error('failed to persist left groups:', errorText(reason)));
    return this.leftWrites.then(() => undefined);
  }

  /** Start-up: left ids, groups, current keys (upgrading keys stored before at-rest sealing), earlier keys. */
  async loadGroups(): Promise<void> {
    await this.loadLeft();
    try {
      const rows = (await this.call('db_get_groups')) ?? [];
      let loaded = 0;
      for (const row of rows) {
        if (typeof row.id !== 'string' || row.id === '' || this.left.has(row.id)) continue;
        this.groups.set(
          row.id,
          this.clean({
            id: row.id,
            name: typeof row.name === 'string' ? row.name : '',
            members: Array.isArray(row.members) ? row.members : [],
            creatorPeerId: typeof row.creatorPeerId === 'string' ? row.creatorPeerId : undefined,
          }),
        );
        loaded += 1;
      }
      this.db.info(`loaded ${loaded} groups`);
    } catch (reason) {
      this.db.warn('failed to load groups:', errorText(reason));
    }
    await this.loadKeys();
    await this.loadHistory();
    this.changed();
  }

  private async loadKeys(): Promise<void> {
    let rows: GroupKeyRow[];
    try {
      rows = (await this.call('db_get_all_group_keys')) ?? [];
    } catch (reason) {
      this.db.warn('failed to load group keys:', errorText(reason));
      return;
    }
    let loaded = 0;
    for (const row of rows) {
      if (!this.groups.has(row.groupId) || typeof row.symmetricKey !== 'string') continue;
      try {
        const key = (await this.call('decrypt_at_rest', { ciphertextHex: row.symmetricKey })).toLowerCase();
        if (!GROUP_KEY.test(key)) throw new Error('not a group key');
        this.keys.set(row.groupId, key);
        loaded += 1;
        if (key === row.symmetricKey.toLowerCase() && row.symmetricKey.length === 64) {
          // Stored before keys were sealed at rest: seal it now.
          await this.sealAndSave(row.groupId, key);
        }
      } catch (reason) {
        this.db.warn(`failed to load group key for ${peerTag(row.groupId)}:`, errorText(reason));
      }
    }
    this.db.info(`loaded ${loaded} group keys`);
  }

  private async loadHistory(): Promise<void> {
    let stored: unknown;
    try {
      const text = await this.call('db_get_app_setting', { key: GROUP_KEY_HISTORY_SETTING });
      stored = text ? JSON.parse(text) : {};
    } catch (reason) {
      this.db.warn('failed to load earlier group keys:', errorText(reason));
      return;
    }
    if (typeof stored !== 'object' || stored === null) return;
    for (const [groupId, list] of Object.entries(stored as Record<string, unknown>)) {
      if (!this.groups.has(groupId) || !Array.isArray(list)) continue;
      const opened: string[] = [];
      for (const sealed of list) {
        if (typeof sealed !== 'string') continue;
        try {
          const key = (await this.call('decrypt_at_rest', { ciphertextHex: sealed })).toLowerCase();
          if (!GROUP_KEY.test(key)) continue;
          this.sealedForm.set(key, sealed);
          opened.push(key);
        } catch (reason) {
          this.db.warn(`failed to load an earlier key of group ${peerTag(groupId)}:`, errorText(reason));
        }
      }
      if (opened.length > 0) this.earlier.set(groupId, opened);
    }
  }

  private async loadLeft(): Promise<void> {
    try {
      const text = await this.call('db_get_app_setting', { key: LEFT_GROUPS_SETTING });
      const ids: unknown = text ? JSON.parse(text) : [];
      if (Array.isArray(ids)) for (const id of ids) if (typeof id === 'string') this.left.add(id);
    } catch (reason) {
      this.db.warn('failed to load left groups:', errorText(reason));
    }
  }

  /** Writes the earlier keys of every group, each sealed at rest; writes run one after another, each with the latest state. */
  private persistHistory(): void {
    this.historyWrites = this.historyWrites
      .then(async () => {
        const value: Record<string, string[]> = {};
        for (const [groupId, list] of this.earlier) {
          const sealed: string[] = [];
          for (const key of list) {
            let form = this.sealedForm.get(key);
            if (form === undefined) {
              form = await this.call('encrypt_at_rest', { plaintextHex: key });
              this.sealedForm.set(key, form);
            }
            sealed.push(form);
          }
          value[groupId] = sealed;
        }
        await this.call('db_set_app_setting', { key: GROUP_KEY_HISTORY_SETTING, value: JSON.stringify(value) });
      })
      .catch((reason: unknown) => this.crypto.error('failed to persist earlier group keys:', errorText(reason)));
  }

  /** Resolves when the settings writes made so far are done (tests, shutdown). */
  settled(): Promise<void> {
    return Promise.all([this.historyWrites, this.leftWrites]).then(() => undefined);
  }

  /** Valid lower-case members (at most 256), a name of at most 50 characters, a valid creator or none. */
  private clean(record: Group): Group {
    const members = normalizeMembers(record.members).slice(0, MAX_GROUP_MEMBERS);
    const group: Group = { id: record.id, name: cappedGroupName(record.name), members };
    const creator = normalizePeerId(record.creatorPeerId);
    if (creator !== null) group.creatorPeerId = creator;
    return group;
  }

  private changed(): void {
    this.snapshot = { groups: [...this.groups.values()], byId: new Map(this.groups) };
    this.events.notify();
  }
}
