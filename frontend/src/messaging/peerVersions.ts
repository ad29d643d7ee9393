import type { SessionModule } from './sessionModule';

/** The application version each linked peer announced in its key exchange; forgotten when its link closes. */
export class PeerVersions {
  private readonly versions = new Map<string, string>();

  get(peerId: string): string | undefined {
    return this.versions.get(peerId);
  }

  get all(): ReadonlyMap<string, string> {
    return this.versions;
  }

  readonly module: SessionModule = {
    keyExchange: {
      onPeerVersion: (peerId, version) => {
        this.versions.set(peerId, version);
      },
    },
    linkClose: (peerId) => {
      this.versions.delete(peerId);
    },
  };
}
