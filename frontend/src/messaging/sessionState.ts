import type { NetworkTopology, PeerInfo } from '../net/discovery/discoveryTypes';
import { errorText } from '../services/commands';
import { log } from '../services/logger';
import type { IdentityInfo, NativeInvoke } from '../services/nativeCommands';

export type { IdentityInfo };

/** What the screens read from the session; replaced as a whole on every change. */
export interface SessionState {
  /** The discovery socket is open and the registration sent. */
  connected: boolean;
  /** The discovery client's current reconnection attempt, 0 while connected. */
  reconnectAttempt: number;
  /** True from a user-chosen server switch until the next connection. */
  hopping: boolean;
  /** The discovery server in use; kept while reconnecting. */
  connectedServerUrl: string | null;
  /** The peers the discovery server announces. */
  peers: readonly PeerInfo[];
  /** The last network map. */
  topology: NetworkTopology | null;
  identity: IdentityInfo | null;
  /** Peers whose link is open. */
  connectedPeerIds: ReadonlySet<string>;
  /** Raised whenever peer keys were loaded, verified or acknowledged: views open sealed bodies again. */
  peerKeyVersion: number;
  /** Raised whenever announced presence or bot flags changed. */
  presenceVersion: number;
  /** Peers linked during this session that the server no longer lists (shown offline). */
  departedPeers: readonly PeerInfo[];
  /** Raised whenever the known-server list or the preferred server changed. */
  serverListVersion: number;
}

export const INITIAL_SESSION_STATE: SessionState = {
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  connectedServerUrl: null,
  peers: [],
  topology: null,
  identity: null,
  connectedPeerIds: new Set(),
  peerKeyVersion: 0,
  presenceVersion: 0,
  departedPeers: [],
  serverListVersion: 0,
};

/** The unlocked identity, or null (logged) when the core has none or cannot say. */
export async function readIdentity(call: NativeInvoke): Promise<IdentityInfo | null> {
  try {
    return await call('get_identity_info');
  } catch (reason) {
    log.app.error('failed to load identity:', errorText(reason));
    return null;
  }
}
