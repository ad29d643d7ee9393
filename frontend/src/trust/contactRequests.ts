import { errorText } from '../services/commands';
import { log, peerTag, type CategoryLogger } from '../services/logger';
import { notifyContactAccepted, notifyContactRequest } from '../services/notifications';
import { botAutoApproveEnabled } from '../services/preferences';
import type { HandlerTable, IdentityRef, PeerLinks } from '../messaging/dispatcher';
import { wire as defaultWire, type Envelope } from '../messaging/envelope';
import type { ContactStore } from './contactStore';
import { normalizePeerId } from './peerIds';

export interface ContactRequestDeps {
  contacts: ContactStore;
  links: PeerLinks;
  identity(): IdentityRef | null;
  /** The peer announced itself as a bot in its presence. */
  isBot(peerId: string): boolean;
  /**
   * The peer is the new id of a contact's identity rotation that waits for
   * the user: acknowledging it makes the peer that contact, so the peer's
   * own requests and acceptances are not turned into a second one.
   */
  heldForRotation?: (peerId: string) => boolean;
  botAutoApprove?: () => boolean;
  notifyRequest?: (displayName: string, peerId: string) => Promise<void>;
  notifyAccepted?: (displayName: string, peerId: string) => Promise<void>;
  wire?: (envelope: Envelope) => string;
  log?: { 'cr-sync'?: CategoryLogger; app?: CategoryLogger; webrtc?: CategoryLogger };
}

export interface ContactRequests {
  /**
   * Asks a peer to become a contact. Refuses (false) anything but 64
   * hexadecimal digits and works without an identity; true when the request
   * is recorded (it goes out now or when the link next opens).
   */
  sendContactRequest(peerId: string): Promise<boolean>;
  /** The user's answer to a pending incoming request. */
  respondToContactRequest(peerId: string, accepted: boolean): Promise<void>;
  /**
   * "Accept" on a message request: the peer becomes an accepted contact at
   * once. Its waiting request is answered; without one, ours goes to it (now,
   * or when its link next opens in this session).
   */
  acceptPeer(peerId: string, displayName?: string): Promise<void>;
  /** The handlers of `contact-request` and `contact-response`. */
  readonly handlers: HandlerTable;
  /** Link-open step: a pending request of ours goes once per session; an acceptance of theirs is repeated. */
  onLinkOpen(peerId: string): void;
}

/** Contact requests and responses over the peer links. */
export function createContactRequests(deps: ContactRequestDeps): ContactRequests {
  const { contacts, links } = deps;
  const wire = deps.wire ?? defaultWire;
  const crSync = deps.log?.['cr-sync'] ?? log['cr-sync'];
  const app = deps.log?.app ?? log.app;
  const webrtc = deps.log?.webrtc ?? log.webrtc;
  const autoApprove = deps.botAutoApprove ?? botAutoApproveEnabled;
  const notifyRequest = deps.notifyRequest ?? notifyContactRequest;
  const notifyAccepted = deps.notifyAccepted ?? notifyContactAccepted;
  /** Peers our pending request went to during this session. */
  const asked = new Set<string>();
  /** Peers accepted without a request of theirs whose link was closed: our request goes when it opens. */
  const owed = new Set<string>();

  const localName = (): string => deps.identity()?.display_name ?? '';

  function send(peerId: string, envelope: Envelope): boolean {
    if (!links.isLinked(peerId)) return false;
    try {
      return links.send(peerId, wire(envelope));
    } catch (reason) {
      webrtc.warn(`failed to send ${envelope.type} to ${peerTag(peerId)}`, errorText(reason));
      return false;
    }
  }

  const answerAccepted = (peerId: string): boolean =>
    send(peerId, { type: 'contact-response', accepted: true, displayName: localName() });

  function showRequest(name: string, peerId: string): void {
    void notifyRequest(name, peerId)
      .then(() => app.info(`sent contact request notification for ${peerTag(peerId)}`))
      .catch((reason: unknown) => app.warn('failed to show notification', errorText(reason)));
  }

  function showAccepted(name: string, peerId: string): void {
    void notifyAccepted(name, peerId)
      .then(() => app.info(`sent contact accepted notification for ${peerTag(peerId)}`))
      .catch((reason: unknown) => app.warn('failed to show notification', errorText(reason)));
  }

  async function sendContactRequest(peerId: string): Promise<boolean> {
    // Exactly 64 hexadecimal digits, either case (the dialog trims what was pasted).
    const id = /^[0-9a-fA-F]{64}$/.test(peerId) ? peerId.toLowerCase() : null;
    if (id === null) {
      crSync.warn('refused contact request: invalid peer ID format (must be 64 hex characters)');
      return false;
    }
    if (!deps.identity()) return false;
    if (id === deps.identity()?.public_key.toLowerCase()) return false;
    const held = contacts.contactStatus(id);
    if (held && (held.status === 'accepted' || held.direction === 'outgoing')) return true;
    void contacts.addContact(id, '', 'pending', 'outgoing');
    if (send(id, { type: 'contact-request', displayName: localName() })) asked.add(id);
    return true;
  }

  async function respondToContactRequest(peerId: string, accepted: boolean): Promise<void> {
    const id = normalizePeerId(peerId);
    if (id === null || !deps.identity()) return;
    if (accepted) void contacts.setContactStatus(id, 'accepted');
    else await contacts.removeContact(id);
    send(id, { type: 'contact-response', accepted, displayName: localName() });
  }

  /** A contact message from the new id of a rotation that waits for the user: logged and left. */
  function waitsForRotation(peerId: string, type: string): boolean {
    if (contacts.contactStatus(peerId) || !deps.heldForRotation?.(peerId)) return false;
    crSync.info(`${type} from ${peerTag(peerId)} left — the identity rotation it belongs to awaits acknowledgement`);
    return true;
  }

  async function acceptPeer(peerId: string, displayName = ''): Promise<void> {
    const id = normalizePeerId(peerId);
    if (id === null || !deps.identity() || id === deps.identity()?.public_key.toLowerCase()) return;
    const held = contacts.contactStatus(id);
    if (held?.status === 'accepted') return;
    if (held?.direction === 'incoming') return respondToContactRequest(id, true);
    if (held) void contacts.setContactStatus(id, 'accepted');
    else void contacts.addContact(id, displayName, 'accepted', 'outgoing');
    if (asked.has(id)) return;
    if (send(id, { type: 'contact-request', displayName: localName() })) asked.add(id);
    else owed.add(id);
  }

  async function receiveRequest(peerId: string, displayName: string): Promise<void> {
    if (waitsForRotation(peerId, 'contact-request')) return;
    const held = contacts.contactStatus(peerId);
    if (held?.status === 'accepted') {
      answerAccepted(peerId);
      return;
    }
    if (held?.status === 'pending' && held.direction === 'outgoing') {
      void contacts.setContactStatus(peerId, 'accepted');
      answerAccepted(peerId);
      crSync.info(`auto-accepted simultaneous contact request from ${peerTag(peerId)}`);
      return;
    }
    if (held) return; // pending and incoming: a repeat
    if (deps.isBot(peerId) && autoApprove()) {
      void contacts.addContact(peerId, displayName, 'accepted', 'incoming');
      crSync.info(`auto-approved bot contact request from ${peerTag(peerId)}`);
      answerAccepted(peerId);
      showAccepted(displayName, peerId);
      return;
    }
    void contacts.addContact(peerId, displayName, 'pending', 'incoming');
    crSync.info(`received contact request from ${peerTag(peerId)}`);
    showRequest(displayName, peerId);
  }

  async function receiveResponse(peerId: string, accepted: boolean, displayName: string): Promise<void> {
    if (waitsForRotation(peerId, 'contact-response')) return;
    const held = contacts.contactStatus(peerId);
    if (!accepted) {
      await contacts.removeContact(peerId);
      crSync.info(`contact request declined by ${peerTag(peerId)}`);
      return;
    }
    if (held?.status === 'pending' && held.direction === 'incoming') {
      // Their request waits for the user's answer: their acceptance does not answer it.
      crSync.info(`contact-response from ${peerTag(peerId)} ignored — its request awaits an answer`);
      return;
    }
    if (held?.status === 'accepted') return;
    if (!held) {
      // Nobody here asked: an acceptance alone must not make a contact (contacts may
      // fill the server list), so it waits as a request for the user to answer. A
      // fresh installation of a known identity gets its contacts back this way.
      void contacts.addContact(peerId, displayName, 'pending', 'incoming');
      crSync.info(`contact-response from ${peerTag(peerId)} without a request of ours — kept as a request to answer`);
      showRequest(displayName, peerId);
      return;
    }
    void contacts.setContactStatus(peerId, 'accepted');
    crSync.info(`contact request accepted by ${peerTag(peerId)}`);
    showAccepted(displayName, peerId);
  }

  const handlers: HandlerTable = {
    'contact-request': (_ctx, peerId, envelope) => receiveRequest(peerId.toLowerCase(), envelope.displayName),
    'contact-response': (_ctx, peerId, envelope) =>
      receiveResponse(peerId.toLowerCase(), envelope.accepted, envelope.displayName),
  };

  function onLinkOpen(peerId: string): void {
    const id = peerId.toLowerCase();
    const held = contacts.contactStatus(id);
    if (!held || !deps.identity()) return;
    if (owed.has(id) && held.status === 'accepted') {
      if (send(id, { type: 'contact-request', displayName: localName() })) {
        owed.delete(id);
        asked.add(id);
      }
    } else if (held.status === 'pending' && held.direction === 'outgoing' && !asked.has(id)) {
      if (send(id, { type: 'contact-request', displayName: localName() })) asked.add(id);
    } else if (held.status === 'accepted' && held.direction === 'incoming') {
      answerAccepted(id);
    }
  }

  return { sendContactRequest, respondToContactRequest, acceptPeer, handlers, onLinkOpen };
}
