/**
 * The one short form of a peer id that screens and notifications show: its
 * last 6 characters, which is also the identity's fingerprint. (Log lines name
 * peers differently, by the start of the id; see `peerTag`.)
 */
export const SHORT_PEER_ID_LENGTH = 6;

export function shortPeerId(peerId: string): string {
  return peerId.slice(-SHORT_PEER_ID_LENGTH);
}
