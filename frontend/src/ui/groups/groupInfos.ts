import type { GroupStore, Group } from '../../groups';
import type { ReadableStore } from '../../services/eventStore';
import type { Trust } from '../../trust';
import type { GroupCandidate, GroupInfo } from '../chat/chatApi';

/** The group list as the group screens draw it, rebuilt only when the store's snapshot changes. */
export function groupInfos(store: GroupStore): ReadableStore<readonly GroupInfo[]> {
  let seen: unknown = null;
  let infos: readonly GroupInfo[] = [];
  const keyVersions = new Map<string, { keys: string; version: number }>();
  const keyVersion = (id: string): number => {
    const keys = store.groupKeys(id).join(',');
    const held = keyVersions.get(id);
    if (held?.keys === keys) return held.version;
    const version = (held?.version ?? 0) + 1;
    keyVersions.set(id, { keys, version });
    return version;
  };
  const toInfo = (g: Group): GroupInfo => {
    const info: GroupInfo = { id: g.id, name: g.name, members: g.members, hasKey: store.groupKey(g.id) !== undefined, keyVersion: keyVersion(g.id) };
    if (g.creatorPeerId !== undefined) info.creatorPeerId = g.creatorPeerId;
    return info;
  };
  return {
    subscribe: store.subscribe,
    getSnapshot: () => {
      const snapshot = store.getSnapshot();
      if (snapshot !== seen) {
        seen = snapshot;
        infos = snapshot.groups.map(toInfo);
      }
      return infos;
    },
  };
}

/** The accepted contacts as the new-group form offers them, rebuilt only when the contact list changes. */
export function contactCandidates(trust: Pick<Trust, 'contacts'>): ReadableStore<readonly GroupCandidate[]> {
  let seen: unknown = null;
  let candidates: readonly GroupCandidate[] = [];
  return {
    subscribe: trust.contacts.subscribe,
    getSnapshot: () => {
      const snapshot = trust.contacts.getSnapshot();
      if (snapshot !== seen) {
        seen = snapshot;
        candidates = snapshot.accepted.map((c) => ({ peerId: c.peerId, name: c.displayName }));
      }
      return candidates;
    },
  };
}
