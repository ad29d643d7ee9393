import type { StrangerMessages } from '../../messaging/conversations';
import type { HoldSnapshot } from '../../messaging/strangerHold';
import type { ReadableStore } from '../../services/eventStore';
import type { Trust } from '../../trust';

/** What the sidebar's message requests and the settings' blocked peers read and start. */
export interface MessageRequestsApi {
  /** The strangers whose first messages wait for an answer, in the order they were first held. */
  held: ReadableStore<HoldSnapshot>;
  /**
   * "Accept": the peer becomes an accepted contact (its request answered, or
   * ours sent), which brings its held messages into its conversation with
   * their receipts.
   */
  accept(peerId: string, displayName: string): void;
  /** "Delete": its held messages are discarded, and a request of its to be a contact declined. */
  remove(peerId: string): void;
  /** "Block": its offers and envelopes are ignored from now on, its link closes, its held messages go; kept across restarts. */
  block(peerId: string): void;
  blocked: ReadableStore<ReadonlySet<string>>;
  unblock(peerId: string): void;
}

export interface RequestsDeps {
  strangers: StrangerMessages;
  trust: Pick<Trust, 'contacts' | 'requests' | 'blocked'>;
  /** Closes the peer's link, if it has one. */
  closeLink(peerId: string): void;
  /** Offers a link again to a peer the server lists (when the offer is ours to make). */
  relink(peerId: string): void;
}

/** The message-request and blocking actions over the hold, the contacts and the block list. */
export function createRequestsApi({ strangers, trust, closeLink, relink }: RequestsDeps): MessageRequestsApi {
  const askedUs = (peerId: string) => {
    const held = trust.contacts.contactStatus(peerId);
    return held?.status === 'pending' && held.direction === 'incoming';
  };
  return {
    held: strangers.hold,
    accept: (peerId, displayName) => void trust.requests.acceptPeer(peerId, displayName),
    remove(peerId) {
      strangers.discard(peerId);
      if (askedUs(peerId)) void trust.requests.respondToContactRequest(peerId, false);
    },
    block(peerId) {
      if (!trust.blocked.block(peerId)) return;
      strangers.discard(peerId);
      closeLink(peerId);
    },
    blocked: trust.blocked,
    unblock(peerId) {
      trust.blocked.unblock(peerId);
      relink(peerId);
    },
  };
}
