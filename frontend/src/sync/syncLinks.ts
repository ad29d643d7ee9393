import type { PeerLinks } from '../messaging/dispatcher';

/** The links as replication uses them: the senders' view (with what the link holds unsent, where it says). */
export type SyncLinks = PeerLinks;
