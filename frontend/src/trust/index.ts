import type { SessionModule } from '../messaging/sessionModule';
import type { HandlerTable, IdentityRef, PeerLinks } from '../messaging/dispatcher';
import type { Envelope } from '../messaging/envelope';
import type { NativeInvoke } from '../services/nativeCommands';
import type { CategoryLogger } from '../services/logger';
import type { CounterName } from '../services/usageCounters';
import { ContactStore } from './contactStore';
import { createContactRequests, type ContactRequests } from './contactRequests';
import { KeyTrust, type KeyDisputes } from './keyTrust';

export { ContactStore, CONTACT_MIGRATION_SETTING } from './contactStore';
export type { Contact, ContactDirection, ContactSnapshot, ContactStatus } from './contactStore';
export { createContactRequests } from './contactRequests';
export type { ContactRequests, ContactRequestDeps } from './contactRequests';
export { KeyTrust, KEY_WARNINGS_SETTING, PENDING_KEY_EXCHANGE } from './keyTrust';
export type { KeyDisputes, KeyRotationNotice, KeyTrustDeps, KeyWarning, TrustSnapshot } from './keyTrust';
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
  isBot(peerId: string): boolean;
  botAutoApprove?: () => boolean;
  notifyRequest?: (displayName: string, peerId: string) => Promise<void>;
  notifyAccepted?: (displayName: string, peerId: string) => Promise<void>;
  now?: () => number;
  count?: (name: CounterName) => void;
  wire?: (envelope: Envelope) => string;
  log?: Partial<Record<'crypto' | 'tofu' | 'webrtc' | 'db' | 'cr-sync' | 'app', CategoryLogger>>;
}

export interface Trust {
  contacts: ContactStore;
  keyTrust: KeyTrust;
  requests: ContactRequests;
  /** `contact-request`, `contact-response` and `key-rotated`. */
  handlers: HandlerTable;
  /** The start-up load: contacts, the one-time migration, the standing key warnings. */
  startup(): Promise<void>;
  /** Link-open step: a pending request of ours, or our repeated acceptance of theirs. */
  onLinkOpen(peerId: string): void;
  /** The module the session plugs in. */
  sessionModule: SessionModule;
}

export function createTrust(deps: TrustDeps): Trust {
  const contacts = new ContactStore({ call: deps.call, now: deps.now, log: deps.log });
  const keyTrust = new KeyTrust({
    call: deps.call,
    keys: deps.keys,
    links: deps.links,
    linkedPeers: deps.linkedPeers,
    localPeerId: () => deps.identity()?.public_key ?? null,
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
    botAutoApprove: deps.botAutoApprove,
    notifyRequest: deps.notifyRequest,
    notifyAccepted: deps.notifyAccepted,
    wire: deps.wire,
    log: deps.log,
  });
  const handlers: HandlerTable = { ...requests.handlers, ...keyTrust.handlers };
  const startup = async (): Promise<void> => {
    await contacts.loadContacts();
    await contacts.migrateContacts();
    await keyTrust.loadWarnings();
  };
  const onLinkOpen = (peerId: string): void => requests.onLinkOpen(peerId);
  return {
    contacts,
    keyTrust,
    requests,
    handlers,
    startup,
    onLinkOpen,
    sessionModule: {
      handlers,
      startup: { loadContacts: startup },
      linkOpen: { repeatContactMessages: onLinkOpen },
      keyExchange: keyTrust.hooks,
      acceptedContacts: () => contacts.acceptedContacts().map((c) => c.peerId),
    },
  };
}
