import { useState, type FormEvent } from 'react';
import type { PeerInfo } from '../../messaging/network';
import { errorText } from '../../services/commands';
import { log } from '../../services/logger';
import type { GroupApi, GroupCandidate } from '../chat/chatApi';
import { useStore } from '../hooks/useStore';
import { shortId } from '../main/DiscoveryPanel';
import './groups.css';

const noContacts: readonly GroupCandidate[] = Object.freeze([]);
const emptyContacts = { subscribe: () => () => {}, getSnapshot: () => noContacts };

/** Who may be chosen: the present peers, then accepted contacts that are not present; never the local user. */
export function groupCandidates(
  present: readonly Pick<PeerInfo, 'peerId' | 'displayName'>[],
  contacts: readonly GroupCandidate[],
  localId: string,
  labelOf: (peerId: string) => string,
): GroupCandidate[] {
  const seen = new Set<string>([localId.toLowerCase()]);
  const out: GroupCandidate[] = [];
  for (const peer of present) {
    const id = peer.peerId.toLowerCase();
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ peerId: id, name: peer.displayName || labelOf(id) });
  }
  for (const contact of contacts) {
    const id = contact.peerId.toLowerCase();
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ peerId: id, name: contact.name || labelOf(id) });
  }
  return out;
}

export interface NewGroupProps {
  groupApi: GroupApi;
  present: readonly Pick<PeerInfo, 'peerId' | 'displayName'>[];
  localId: string;
  labelOf(peerId: string): string;
  /** The group was made: the sidebar opens it. */
  onCreated(groupId: string): void;
}

/**
 * "+ New group" and its inline form: a name, a checkbox per peer that may be
 * chosen, "Create" (only with a non-blank name and at least one member) and
 * "Cancel". The group always lists the local user; the groups module adds it
 * and refuses to make a group without a key.
 */
export function NewGroup({ groupApi, present, localId, labelOf, onCreated }: NewGroupProps) {
  const contacts = useStore(groupApi.contacts ?? emptyContacts, (c) => c);
  const candidates = groupCandidates(present, contacts, localId, labelOf);
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  if (candidates.length <= 1 && !open) return null;

  const picked = candidates.filter((c) => chosen.has(c.peerId)).map((c) => c.peerId);
  const ready = name.trim() !== '' && picked.length > 0 && !busy;

  const reset = () => {
    setOpen(false);
    setName('');
    setChosen(new Set());
    setFailure(null);
  };

  const toggle = (peerId: string) =>
    setChosen((held) => {
      const next = new Set(held);
      if (next.has(peerId)) next.delete(peerId);
      else next.add(peerId);
      return next;
    });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setBusy(true);
    setFailure(null);
    groupApi
      .createGroup(name.trim(), picked)
      .then((group) => {
        reset();
        onCreated(group.id);
      })
      .catch((reason: unknown) => {
        log.app.error('failed to create group', errorText(reason));
        setFailure(errorText(reason));
      })
      .finally(() => setBusy(false));
  };

  if (!open) {
    return (
      <div className="sidebar-section new-group">
        <button type="button" className="text-button new-group-toggle" onClick={() => setOpen(true)}>
          + New group
        </button>
      </div>
    );
  }

  return (
    <form className="sidebar-section new-group new-group-form" aria-label="New group" onSubmit={submit}>
      <input
        className="new-group-name"
        type="text"
        placeholder="Group name..."
        aria-label="Group name..."
        value={name}
        autoFocus
        onChange={(e) => setName(e.target.value)}
      />
      <ul className="new-group-members" aria-label="Members">
        {candidates.map((c) => (
          <li key={c.peerId} data-testid="group-candidate" data-peer-id={c.peerId}>
            <label>
              <input type="checkbox" checked={chosen.has(c.peerId)} onChange={() => toggle(c.peerId)} />
              <span className="candidate-name">{c.name}</span>
              <span className="row-meta"> ({shortId(c.peerId)})</span>
            </label>
          </li>
        ))}
      </ul>
      {failure !== null && (
        <p className="new-group-error" role="alert">
          {failure}
        </p>
      )}
      <div className="new-group-actions">
        <button type="submit" className="button" disabled={!ready}>
          Create
        </button>
        <button type="button" className="text-button" onClick={reset}>
          Cancel
        </button>
      </div>
    </form>
  );
}
