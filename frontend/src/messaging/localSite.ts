import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { log as appLog, type CategoryLogger } from '../services/logger';
import type { SessionModule } from './sessionModule';

/**
 * The local replication site id, read once at start-up. Without one (no
 * replication extension, or it did not answer) the history catch-up with
 * peers uses only the id-based sync.
 */
export class LocalSite {
  private id: string | null = null;
  private readonly read: Promise<string | null>;
  private settle: (id: string | null) => void = () => {};

  constructor(
    private readonly call: NativeInvoke,
    private readonly log: CategoryLogger = appLog['cr-sync'],
  ) {
    this.read = new Promise((resolve) => (this.settle = resolve));
  }

  /** The site id once the start-up has read it (null when it could not). */
  whenRead(): Promise<string | null> {
    return this.read;
  }

  /** The site id, or null before it was read or when reading it failed. */
  get siteId(): string | null {
    return this.id;
  }

  readonly module: SessionModule = {
    startup: {
      loadSiteId: async () => {
        try {
          this.id = await this.call('db_get_site_id');
          this.log.info(`local site ID: ${this.id.slice(0, 8)}...`);
        } catch (reason) {
          this.log.warn('failed to generate site ID', errorText(reason));
        }
        this.settle(this.id);
      },
    },
  };
}
