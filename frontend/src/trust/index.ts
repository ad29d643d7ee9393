import type { SessionModule } from '../messaging/sessionModule';
import type { HandlerTable, IdentityRef, PeerLinks } from '../messaging/dispatcher';
import type { Envelope } from '../messaging/envelope';
import type { NativeInvoke } from '../services/nativeCommands';
import { PeerAliases } from '../messaging/peerAliases';
import type { CategoryLogger } from '../services/logger';
import type { CounterName } from '../services/usageCounters';
import { BlockList } from './blockList';
import { ContactStore } from './contactStore';
import { createContactRequests, type ContactRequests } from './contactRequests';
import { FormerIdentities } from './formerIdentities';
import { KeyTrust, type KeyDisputes } from './keyTrust';

export { BlockList, BLOCKED_PEERS_SETTING } from './blockList';
export { ContactStore, CONTACT_MIGRATION_SETTING } from './contactStore';
export type { Contact, ContactDirection, ContactSnapshot, ContactStatus } from './contactStore';
export { createContactRequests } from './contactRequests';
export type { ContactRequests, ContactRequestDeps } from './contactRequests';
export { KeyTrust, KEY_WARNINGS_SETTING } from './keyTrust';
export type { KeyDisputes, KeyTrustDeps, KeyWarning, TrustSnapshot } from './keyTrust';
export { PeerRotations, PEER_ROTATIONS_SETTING, PENDING_KEY_EXCHANGE } from './peerRotations';
export type { KeyRotationNotice } from './peerRotations';
export { FormerIdentities, FORMER_IDENTITIES_SETTING } from './formerIdentities';
export { normalizePeerId, isPeerId } from './peerIds';
export { safetyNumber, safetyNumberRows } from './safetyNumber';

/** What contacts and trust need from the session; functions are read when used. */
export interface TrustDeps {
  call: NativeInvoke;
  /** The key exchange (the session's `peerKeys`). */
  keys: KeyDisputes;
  /** The links as senders see them. */
  links: PeerLinks;
  linkedPeers(): readonly string[];
  identity(): IdentityRef | null;
  /**
   * Which ids are one person: our former ids and the acknowledged rotations
   * of peers are put here (the message store files conversations by it).
   */
  aliases?: PeerAliases;
  isBot(peerId: string): boolean;
  botAutoApprove?: () => boolean;
  notifyRequest?: (displayName: string, peerId: string) => Promise<void>;
  notifyAccepted?: (displayName: string, peerId: string) => Promise<void>;
  now?: () => number;
  count?: (name: CounterName) => void;
  wire?: (envelope: Envelope) => string;
  log?: Partial<Record<'crypto' | 'tofu' | 'webrtc' | 'db' | 'cr-sync' | 'app', CategoryLogger>>;
  /** The peers the user blocked (made here when not given; the session asks it too). */
  blocked?: BlockList;
}

export interface Trust {
  contacts: ContactStore;
  /** The peers the user blocked, loaded with the contacts. */
  blocked: BlockList;
  keyTrust: KeyTrust;
  requests: ContactRequests;
  /** Our own former identities (rotated away from), read once the identity is known. */
  formerIdentities: FormerIdentities;
  /** Which ids stand for which, filled from our former identities and the acknowledged rotations. */
  aliases: PeerAliases;
  /** `contact-request`, `contact-response` and `key-rotated`. */
  handlers: HandlerTable;
  /** The start-up load: contacts, the one-time migration, the rotations of peers, the standing key warnings. */
  startup(): Promise<void>;
  /** Link-open step: a pending request of ours, or our repeated acceptance of theirs. */
  onLinkOpen(peerId: string): void;
  /** The module the session plugs in. */
  sessionModule: SessionModule;
}

export function createTrust(deps: TrustDeps): Trust {
  const contacts = new ContactStore({ call: deps.call, now: deps.now, log: deps.log });
  const localPeerId = () => deps.identity()?.public_key ?? null;
  const aliases = deps.aliases ?? new PeerAliases(localPeerId);
  const blocked = deps.blocked ?? new BlockList({ call: deps.call, log: deps.log });
  const keyTrust = new KeyTrust({
    call: deps.call,
    keys: deps.keys,
    contacts,
    aliases,
    links: deps.links,
    linkedPeers: deps.linkedPeers,
    localPeerId,
    now: deps.now,
    count: deps.count,
    wire: deps.wire,
    log: deps.log,
  });
  const requests = createContactRequests({
    contacts,
    links: deps.links,
    identity: deps.identity,
    isBot: deps.isBot,
    heldForRotation: (peerId) => keyTrust.rotations.carriesContactTo(peerId),
    botAutoApprove: deps.botAutoApprove,
    notifyRequest: deps.notifyRequest,
    notifyAccepted: deps.notifyAccepted,
    wire: deps.wire,
    log: deps.log,
  });
  const handlers: HandlerTable = { ...requests.handlers, ...keyTrust.handlers };
  const formerIdentities = new FormerIdentities({ call: deps.call, aliases, log: deps.log });
  const startup = async (): Promise<void> => {
    await contacts.loadContacts();
    await contacts.migrateContacts();
    await keyTrust.loadRotations();
    await keyTrust.loadWarnings();
    await blocked.load();
  };
  const onLinkOpen = (peerId: string): void => requests.onLinkOpen(peerId);
  return {
    contacts,
    blocked,
    keyTrust,
    requests,
    formerIdentities,
    aliases,
    handlers,
    startup,
    onLinkOpen,
    sessionModule: {
      handlers,
      // Our former ids stand for the id of today: read once the session knows it.
      startup: { loadContacts: startup, loadLocalKey: () => formerIdentities.load() },
      linkOpen: { repeatContactMessages: onLinkOpen },
      keyExchange: keyTrust.hooks,
      acceptedContacts: () => contacts.acceptedContacts().map((c) => c.peerId),
      // Contacts and requests either way (an id typed into "Add contact" is a request of ours).
      watched: {
        peers: () => {
          const { accepted, pendingIncoming, pendingOutgoing } = contacts.getSnapshot();
          return [...accepted, ...pendingIncoming, ...pendingOutgoing].map((c) => c.peerId);
        },
        subscribe: contacts.subscribe,
      },
    },
  };
}
