/** Shapes of what travels between the client and a discovery server. */

export interface GeoPoint {
  lat: number;
  lng: number;
}

/** A present peer as the server announces it; the fingerprint is shown, never checked. */
export interface PeerInfo {
  peerId: string;
  fingerprint: string;
  displayName: string;
}

export interface ServerNode {
  url: string;
  peerCount: number;
  geo: GeoPoint | null;
  version?: string;
}

export interface TopologyPeer {
  peerId: string;
  displayName: string;
  fingerprint: string;
  serverUrl: string;
  geo: GeoPoint | null;
}

export interface NetworkTopology {
  servers: ServerNode[];
  peers: TopologyPeer[];
}

/** An entry of the WebRTC configuration's `iceServers`, passed to the platform as received. */
export interface IceServerEntry {
  urls: string | string[];
  username?: string;
  credential?: string;
}

/** Connection set-up objects relayed between two peers. */
/**
 * Our own-device tag, only on signals to our own peer id: the sender's
 * registered device id and, once known, the device it signals to.
 */
export interface OwnDeviceTag {
  fromDevice?: string;
  toDevice?: string;
}

export type SignalPayload = (
  | { type: 'offer'; sdp: string }
  | { type: 'answer'; sdp: string }
  | {
      type: 'ice-candidate';
      candidate: string;
      sdpMid: string | null;
      sdpMLineIndex: number | null;
    }
) &
  OwnDeviceTag;

/** Largest JSON text accepted from or sent to the server, in UTF-16 code units. */
export const MAX_SIGNALING_TEXT = 64 * 1024;
/** Largest `peers`/`servers` array accepted in `peer-list` and `network-map`. */
export const MAX_LIST_LENGTH = 5000;
