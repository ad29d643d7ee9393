import type { ServerList } from '../net/discovery/serverList';
import { log as appLog, peerTag, type CategoryLogger } from '../services/logger';
import type { PeerLinks } from './dispatcher';
import { wire } from './envelope';
import type { SessionModule } from './sessionModule';

export interface KnownServerSharingDeps {
  servers: ServerList;
  /** The links as senders see them. */
  links: PeerLinks;
  /** Our own other device, proven on its link. */
  isProvenOwnDevice(peerId: string): boolean;
  acceptedContacts(): readonly string[];
  log?: CategoryLogger;
}

/**
 * The known-server list over the links: it goes to every peer whose link
 * opens, and a received list is merged only from our proven own devices and
 * accepted contacts, since reconnections visit what the list holds.
 */
export function knownServerSharing(deps: KnownServerSharingDeps): SessionModule {
  const log = deps.log ?? appLog.discovery;
  return {
    handlers: {
      'known-servers': (_ctx, peerId, envelope) => {
        if (!deps.isProvenOwnDevice(peerId) && !deps.acceptedContacts().includes(peerId)) {
          log.debug(`known servers from ${peerTag(peerId)} ignored — not our device or a contact`);
          return;
        }
        deps.servers.add(envelope.urls);
      },
    },
    linkOpen: {
      shareKnownServers: (peerId) => {
        const urls = deps.servers.read();
        if (urls.length > 0) deps.links.send(peerId, wire({ type: 'known-servers', urls }));
      },
    },
  };
}
