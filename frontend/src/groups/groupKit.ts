import type { IdentityRef, PeerLinks } from '../messaging/dispatcher';
import { wire as defaultWire, type Envelope } from '../messaging/envelope';
import { newUlid, type MessageStore } from '../messaging/messageStore';
import type { Receipts } from '../messaging/receiptGate';
import { SerialQueues } from '../messaging/serialQueues';
import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { log, type CategoryLogger } from '../services/logger';
import { incrementCounter, type CounterName } from '../services/usageCounters';
import type { GroupStore } from './groupStore';

/** A group key as `generate_group_key` makes it and invitations carry it. */
export const GROUP_KEY = /^[0-9a-fA-F]{64}$/;

/** What the groups need from the session; functions are read when used. */
export interface GroupDeps {
  store: GroupStore;
  messages: MessageStore;
  links: PeerLinks;
  identity(): IdentityRef | null;
  /** Whether the peer is an accepted contact: only a contact brings us into a new group. */
  isContact(peerId: string): boolean;
  /** The peer's verified (or pinned and undisputed) X25519 key. */
  getPeerX25519Key(peerId: string): string | undefined;
  /**
   * Resolves with the peer's key once usable, or null when `signal` aborts
   * first (the session's `peerKeys.whenUsable` fits). An invitation that
   * overtook the sender's key exchange waits for it this way.
   */
  whenPeerKeyUsable?(peerId: string, signal: AbortSignal): Promise<string | null>;
  /** How long an invitation waits for its sender's key (ms). */
  keyWaitMs?: number;
  /** The paced receipt sender the direct conversations use. */
  receipts: Receipts;
  call: NativeInvoke;
  wire?: (envelope: Envelope) => string;
  newId?: () => string;
  count?: (name: CounterName) => void;
  log?: { crypto?: CategoryLogger; 'cr-sync'?: CategoryLogger; webrtc?: CategoryLogger };
}

/** The deps with their defaults, and what every part of the groups shares. */
export interface GroupKit {
  readonly deps: GroupDeps;
  readonly store: GroupStore;
  readonly links: PeerLinks;
  readonly wire: (envelope: Envelope) => string;
  readonly count: (name: CounterName) => void;
  readonly newId: () => string;
  readonly log: { crypto: CategoryLogger; 'cr-sync': CategoryLogger; webrtc: CategoryLogger };
  /** Per group: the invitation handling or removal running now. */
  readonly invitesInTurn: SerialQueues;
  readonly removalsInTurn: SerialQueues;
  /** Our peer id in lower case, or null without an identity. */
  localId(): string | null;
  /** Sends one text; false (logged with `failure`) when it threw or did not leave. */
  trySend(peerId: string, text: string, failure: string): boolean;
  /** Sends the text to every linked member but us; whether at least one got it. */
  fanOut(groupId: string, text: string): boolean;
}

export function groupKit(deps: GroupDeps): GroupKit {
  const { store, links } = deps;
  const webrtc = deps.log?.webrtc ?? log.webrtc;
  const localId = (): string | null => deps.identity()?.public_key.toLowerCase() ?? null;
  function trySend(peerId: string, text: string, failure: string): boolean {
    try {
      return links.send(peerId, text);
    } catch (reason) {
      webrtc.warn(failure, errorText(reason));
      return false;
    }
  }
  return {
    deps,
    store,
    links,
    wire: deps.wire ?? defaultWire,
    count: deps.count ?? incrementCounter,
    newId: deps.newId ?? (() => newUlid(Date.now())),
    log: { crypto: deps.log?.crypto ?? log.crypto, 'cr-sync': deps.log?.['cr-sync'] ?? log['cr-sync'], webrtc },
    invitesInTurn: new SerialQueues(),
    removalsInTurn: new SerialQueues(),
    localId,
    trySend,
    fanOut(groupId, text) {
      const group = store.getGroup(groupId);
      const me = localId();
      if (!group) return false;
      let reached = false;
      for (const member of group.members) {
        if (member === me || !links.isLinked(member)) continue;
        if (trySend(member, text, 'failed to send group message')) reached = true;
      }
      return reached;
    },
  };
}
