import { utf8Length } from '../net/peer/rtc';
import { errorText } from '../services/commands';
import { peerTag } from '../services/logger';
import type { ConversationKit } from './conversationKit';
import type { HandlerTable } from './dispatcher';
import {
  isHex64,
  MAX_ENVELOPE_BYTES,
  MAX_KNOWN_IDS,
  MAX_SYNC_MESSAGES,
  wire as defaultWire,
  type ChatMessage as WireMessage,
  type Envelope,
} from './envelope';
import { envelopeBudget, newestIdsWithin } from './envelopeBudget';
import type { ChatMessage } from './messageStore';
import type { Outbox } from './outbox';
import type { StrangerMessages } from './strangerMessages';

/** Ids sent in one `sync-request`: the newest of the conversation. */
export const SYNC_REQUEST_IDS = MAX_KNOWN_IDS;

/**
 * Splits messages into `sync-response` envelopes of at most 2 000 messages
 * and `maxBytes` of UTF-8 each. A message too large to travel alone is left
 * out (none made by a client can be).
 */
export function splitSyncResponse(
  messages: readonly ChatMessage[],
  wire: (envelope: Envelope) => string = defaultWire,
  maxBytes = MAX_ENVELOPE_BYTES,
  maxMessages = MAX_SYNC_MESSAGES,
): string[] {
  const overhead = utf8Length(wire({ type: 'sync-response', messages: [] }));
  const texts: string[] = [];
  let batch: ChatMessage[] = [];
  let bytes = overhead;
  const close = () => {
    if (batch.length > 0) texts.push(wire({ type: 'sync-response', messages: batch }));
    batch = [];
    bytes = overhead;
  };
  for (const message of messages) {
    const size = utf8Length(JSON.stringify(message));
    if (overhead + size > maxBytes) continue;
    const separator = batch.length > 0 ? 1 : 0;
    if (batch.length >= maxMessages || bytes + separator + size > maxBytes) close();
    bytes += (batch.length > 0 ? 1 : 0) + size;
    batch.push(message);
  }
  close();
  return texts;
}

export interface HistorySync {
  /** Sends a `sync-request` with the newest ids held for the conversation and shared groups. */
  requestHistory(peerId: string): boolean;
  /** `sync-request` and `sync-response`. */
  readonly handlers: HandlerTable;
  /** The peer's link closed: an answer still being sent to it stops. */
  onLinkClose(peerId: string): void;
  destroy(): void;
}

/** History catch-up by message ids, between any two peers. */
export function createHistorySync(kit: ConversationKit, outbox: Outbox, strangers: StrangerMessages): HistorySync {
  const { store, links, deps } = kit;
  const { webrtc, crypto } = kit.log;
  const crSync = kit.log['cr-sync'];
  /** Peers to which a history answer is still being sent. */
  const answering = new Map<string, { cancelled: boolean }>();

  function requestHistory(peerId: string): boolean {
    const me = kit.localId();
    if (!me || !links.isLinked(peerId)) return false;
    const groups = deps.sharedGroups(peerId);
    let ids = store.conversationIdsWith(me, peerId, groups);
    if (groups.length > 0) ids.sort();
    if (ids.length > SYNC_REQUEST_IDS) ids = ids.slice(ids.length - SYNC_REQUEST_IDS);
    ids = newestIdsWithin(ids, kit.wire({ type: 'sync-request', conversationWith: me, knownIds: [] }), envelopeBudget(links, peerId));
    return kit.trySend(peerId, { type: 'sync-request', conversationWith: me, knownIds: ids });
  }

  /** What the requester lacks; a full list holds only its newest ids, so older ones it may hold unlisted. */
  function missingFor(me: string, peerId: string, knownIds: readonly string[]): ChatMessage[] {
    const missing = store.messagesMissingFrom(me, peerId, knownIds, deps.sharedGroups(peerId));
    if (knownIds.length < MAX_KNOWN_IDS) return missing;
    let oldest = knownIds[0]!;
    for (const id of knownIds) if (id < oldest) oldest = id;
    return missing.filter((m) => m.id > oldest);
  }

  /** The messages as they may travel: ours sealed now where they need it, left out without a key. */
  async function travelling(peerId: string, me: string, missing: readonly ChatMessage[], job: { cancelled: boolean }) {
    const forms: ChatMessage[] = [];
    for (const message of missing) {
      if (!outbox.needsSealing(peerId, message, me)) {
        forms.push(message);
        continue;
      }
      let form: ChatMessage | null = null;
      try {
        form = await outbox.travellingForm(peerId, message, me);
      } catch (reason) {
        crypto.warn('encryption failed — message left out of history answer:', errorText(reason));
      }
      if (job.cancelled) return null;
      if (form) forms.push(form);
    }
    return forms;
  }

  async function sendParts(peerId: string, texts: readonly string[], job: { cancelled: boolean }): Promise<void> {
    for (let i = 0; i < texts.length; i += 1) {
      if (job.cancelled || kit.destroyed || !links.isLinked(peerId)) return;
      let left: boolean;
      try {
        left = links.send(peerId, texts[i]!);
      } catch {
        left = false;
      }
      if (!left) return;
      // Let the channel take each part before queuing the next.
      if (i + 1 < texts.length) await new Promise<void>((resolve) => kit.timers.setTimeout(resolve, 0));
    }
  }

  async function receiveSyncRequest(peerId: string, conversationWith: string, knownIds: readonly string[]): Promise<void> {
    const me = kit.localId();
    if (!me) return;
    if (conversationWith !== peerId || knownIds.length > MAX_KNOWN_IDS) {
      webrtc.warn('rejected invalid sync-request from', peerTag(peerId));
      kit.count('webrtc.rejected');
      return;
    }
    if (answering.has(peerId)) {
      crSync.debug(`sync-request from ${peerTag(peerId)} dropped — the previous answer is still being sent`);
      return;
    }
    const job = { cancelled: false };
    answering.set(peerId, job);
    try {
      const missing = missingFor(me, peerId, knownIds);
      if (missing.length === 0) return;
      const forms = await travelling(peerId, me, missing, job);
      if (forms !== null) await sendParts(peerId, splitSyncResponse(forms, kit.wire, envelopeBudget(links, peerId)), job);
    } finally {
      if (answering.get(peerId) === job) answering.delete(peerId);
    }
  }

  /**
   * Whose message of a history answer from `peerId` this is: one of a group
   * we hold with the answering peer and its sender ("group"); one naming us
   * as its sender ("ours"); one the answering peer wrote to us ("theirs");
   * or none we take from it (null).
   */
  function authorship(message: WireMessage, peerId: string, me: string): 'group' | 'ours' | 'theirs' | null {
    const recipient = message.recipientPeerId;
    if (deps.isGroupMember(recipient, me) && deps.isGroupMember(recipient, peerId) && deps.isGroupMember(recipient, message.senderPeerId)) {
      return 'group';
    }
    if (message.senderPeerId === me) return 'ours';
    if (message.senderPeerId === peerId && recipient === me) return 'theirs';
    return null;
  }

  /**
   * A history answer. Taken: what the answering peer wrote to us (held when
   * it is a stranger); messages of the groups both hold, from any member;
   * our own direct messages only sealed and only from our own proven device.
   * A peer must not put words in our mouth: anything else naming us as
   * sender is refused, and only shows that the peer holds our message to it.
   */
  function receiveSyncResponse(peerId: string, messages: readonly WireMessage[], ownDeviceProven: boolean): void {
    const me = kit.localId();
    if (!me) return;
    if (messages.length > MAX_SYNC_MESSAGES) {
      webrtc.warn('rejected invalid sync-response from', peerTag(peerId));
      kit.count('webrtc.rejected');
      return;
    }
    const fromOwnDevice = peerId === me && ownDeviceProven;
    let fresh = 0;
    let duplicates = 0;
    let refused = 0;
    const ownToPeer: string[] = [];
    for (const message of messages) {
      const whose = authorship(message, peerId, me);
      if (whose === null) continue;
      if (whose === 'ours' && !(fromOwnDevice && message.encrypted === true && isHex64(message.recipientPeerId))) {
        refused += 1;
        // The peer holds our message to it: it reached it.
        const held = store.getMessage(message.id);
        if (held?.senderPeerId === me && held.recipientPeerId === peerId && !store.isDelivered(held.id)) ownToPeer.push(held.id);
        continue;
      }
      if (whose === 'theirs' && strangers.intercept(peerId, message)) continue;
      if (store.addMessage(message)) fresh += 1;
      else duplicates += 1;
    }
    if (ownToPeer.length > 0) store.markDelivered(ownToPeer);
    if (refused > 0) {
      crSync.warn(
        fromOwnDevice
          ? `sync-response from ${peerTag(peerId)}: ${refused} unsealed messages naming us as sender refused`
          : `sync-response from ${peerTag(peerId)}: ${refused} messages naming us as sender refused — only our own devices hand those back`,
      );
    }
    if (duplicates > 0) crSync.info(`sync-response from ${peerTag(peerId)}: ${fresh} new, ${duplicates} duplicate`);
  }

  return {
    requestHistory,
    handlers: {
      'sync-request': (_ctx, peerId, envelope) => receiveSyncRequest(peerId, envelope.conversationWith, envelope.knownIds),
      'sync-response': (ctx, peerId, envelope) => receiveSyncResponse(peerId, envelope.messages, ctx.ownDeviceProven()),
    },
    onLinkClose(peerId) {
      const job = answering.get(peerId);
      if (job) {
        job.cancelled = true;
        answering.delete(peerId);
      }
    },
    destroy() {
      for (const job of answering.values()) job.cancelled = true;
      answering.clear();
    },
  };
}
