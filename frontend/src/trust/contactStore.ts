import { errorText } from '../services/commands';
import { createEventStore, type ReadableStore } from '../services/eventStore';
import { log, type CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import { normalizePeerId } from './peerIds';

export type ContactStatus = 'pending' | 'accepted';
export type ContactDirection = 'outgoing' | 'incoming';

export interface Contact {
  peerId: string;
  /** The name the contact gave in its request or response; empty when we asked first. */
  displayName: string;
  /** Wall-clock ms when the record was made (seconds × 1000 for loaded rows). */
  addedAt: number;
  status: ContactStatus;
  direction: ContactDirection;
}

/** What screens read; replaced as a whole on every change. */
export interface ContactSnapshot {
  byPeer: ReadonlyMap<string, Contact>;
  accepted: readonly Contact[];
  pendingIncoming: readonly Contact[];
  pendingOutgoing: readonly Contact[];
}

interface ContactRow {
  peerId: string;
  displayName?: string | null;
  addedAt?: number;
  status?: string;
  direction?: string;
}

export const CONTACT_MIGRATION_SETTING = 'contacts_migration_v1_completed';

export interface ContactStoreDeps {
  call: NativeInvoke;
  now?: () => number;
  log?: { db?: CategoryLogger; app?: CategoryLogger };
}

const EMPTY: ContactSnapshot = { byPeer: new Map(), accepted: [], pendingIncoming: [], pendingOutgoing: [] };

function asStatus(value: unknown): ContactStatus {
  return value === 'pending' ? 'pending' : 'accepted';
}

function asDirection(value: unknown): ContactDirection {
  return value === 'incoming' ? 'incoming' : 'outgoing';
}

/**
 * The contact list in memory, mirrored to the native store in the
 * background: a change is made here first and a failure to persist is
 * logged, not undone. Peer ids are held in lower case.
 */
export class ContactStore implements ReadableStore<ContactSnapshot> {
  private readonly contacts = new Map<string, Contact>();
  private readonly events = createEventStore();
  private snapshot: ContactSnapshot = EMPTY;
  private readonly call: NativeInvoke;
  private readonly now: () => number;
  private readonly db: CategoryLogger;

  constructor(deps: ContactStoreDeps) {
    this.call = deps.call;
    this.now = deps.now ?? Date.now;
    this.db = deps.log?.db ?? log.db;
  }

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);
  readonly getSnapshot = (): ContactSnapshot => this.snapshot;

  /** Sets the record now; resolves when it was stored (or the failure logged). */
  addContact(
    peerId: string,
    displayName = '',
    status: ContactStatus = 'accepted',
    direction: ContactDirection = 'outgoing',
  ): Promise<void> {
    const id = normalizePeerId(peerId);
    if (id === null) return Promise.resolve();
    this.contacts.set(id, { peerId: id, displayName, addedAt: this.now(), status, direction });
    this.changed();
    return this.call('db_add_contact', { peerId: id, displayName, status, direction }).then(
      () => undefined,
      (reason: unknown) => this.db.error('failed to persist contact:', errorText(reason)),
    );
  }

  setContactStatus(peerId: string, status: ContactStatus): Promise<void> {
    const id = normalizePeerId(peerId);
    if (id === null) return Promise.resolve();
    const held = this.contacts.get(id);
    if (held && held.status !== status) {
      this.contacts.set(id, { ...held, status });
      this.changed();
    }
    return this.call('db_update_contact_status', { peerId: id, status }).then(
      () => undefined,
      (reason: unknown) => this.db.error('failed to update contact status:', errorText(reason)),
    );
  }

  removeContact(peerId: string): Promise<void> {
    const id = normalizePeerId(peerId);
    if (id === null) return Promise.resolve();
    if (this.contacts.delete(id)) this.changed();
    return this.call('db_remove_contact', { peerId: id }).then(
      () => undefined,
      (reason: unknown) => this.db.error('failed to remove contact:', errorText(reason)),
    );
  }

  /**
   * An identity rotation the user acknowledged: the contact of the old id
   * becomes the contact of the new id, with its status, direction and name
   * (an accepted record the new id has already is kept), and the old id's
   * record goes. Resolves when both are stored (or the failures logged).
   */
  async moveContact(oldPeerId: string, newPeerId: string): Promise<void> {
    const oldId = normalizePeerId(oldPeerId);
    const newId = normalizePeerId(newPeerId);
    if (oldId === null || newId === null || oldId === newId) return;
    const moved = this.contacts.get(oldId);
    if (!moved) return;
    const held = this.contacts.get(newId);
    const keepHeld = held?.status === 'accepted' && moved.status !== 'accepted';
    const next: Contact = keepHeld
      ? held
      : { ...moved, peerId: newId, displayName: moved.displayName || held?.displayName || '', addedAt: this.now() };
    // One change: the screens never draw the person twice.
    this.contacts.delete(oldId);
    this.contacts.set(newId, next);
    this.changed();
    const stored: Promise<unknown>[] = [
      this.call('db_remove_contact', { peerId: oldId }).catch((reason: unknown) => this.db.error('failed to remove contact:', errorText(reason))),
    ];
    if (!keepHeld) {
      const { displayName, status, direction } = next;
      stored.push(
        this.call('db_add_contact', { peerId: newId, displayName, status, direction }).catch((reason: unknown) =>
          this.db.error('failed to persist contact:', errorText(reason)),
        ),
      );
    }
    await Promise.all(stored);
  }

  contactOf(peerId: string): Contact | undefined {
    return this.contacts.get(peerId.toLowerCase());
  }

  contactStatus(peerId: string): { status: ContactStatus; direction: ContactDirection } | undefined {
    const held = this.contactOf(peerId);
    return held ? { status: held.status, direction: held.direction } : undefined;
  }

  acceptedContacts(): readonly Contact[] {
    return this.snapshot.accepted;
  }

  pendingIncomingContacts(): readonly Contact[] {
    return this.snapshot.pendingIncoming;
  }

  isAccepted(peerId: string): boolean {
    return this.contactOf(peerId)?.status === 'accepted';
  }

  /** Reads the stored contacts into the store (start-up). */
  async loadContacts(): Promise<void> {
    let rows: ContactRow[];
    try {
      rows = (await this.call('db_get_contacts')) ?? [];
    } catch (reason) {
      this.db.warn('failed to load contacts:', errorText(reason));
      return;
    }
    let loaded = 0;
    for (const row of rows) {
      const id = normalizePeerId(row.peerId);
      if (id === null) continue;
      this.contacts.set(id, {
        peerId: id,
        displayName: typeof row.displayName === 'string' ? row.displayName : '',
        addedAt: typeof row.addedAt === 'number' ? row.addedAt * 1000 : 0,
        status: asStatus(row.status),
        direction: asDirection(row.direction),
      });
      loaded += 1;
    }
    this.db.info(`loaded ${loaded} contacts`);
    this.changed();
  }

  /**
   * Once per database: pinned peers we have messages with become accepted
   * contacts, here and in the native store. A failure leaves the migration
   * to run again at the next start.
   */
  async migrateContacts(): Promise<void> {
    let done: string | null;
    try {
      done = await this.call('db_get_app_setting', { key: CONTACT_MIGRATION_SETTING });
    } catch {
      done = null;
    }
    if (done === 'true') {
      this.db.debug('contact migration already completed, skipping');
      return;
    }
    try {
      const pinned = (await this.call('db_get_all_known_keys')) ?? [];
      const withMessages = new Set(
        ((await this.call('db_get_peer_ids_with_messages')) ?? []).map((p) => p.toLowerCase()),
      );
      let migrated = 0;
      for (const row of pinned) {
        const id = normalizePeerId(row.peerId);
        if (id === null || this.contacts.has(id) || !withMessages.has(id)) continue;
        const displayName = row.displayName || id.slice(0, 8);
        await this.call('db_add_contact', { peerId: id, displayName, status: 'accepted', direction: 'outgoing' });
        this.contacts.set(id, { peerId: id, displayName, addedAt: this.now(), status: 'accepted', direction: 'outgoing' });
        migrated += 1;
      }
      if (migrated > 0) this.changed();
      await this.call('db_set_app_setting', { key: CONTACT_MIGRATION_SETTING, value: 'true' });
      if (migrated > 0) this.db.info(`migrated ${migrated} known peers with message history to contacts`);
      else this.db.debug('no known peers with message history to migrate');
    } catch (reason) {
      this.changed();
      this.db.warn('failed to migrate known peers to contacts:', errorText(reason));
    }
  }

  private changed(): void {
    const all = [...this.contacts.values()];
    this.snapshot = {
      byPeer: new Map(this.contacts),
      accepted: all.filter((c) => c.status === 'accepted'),
      pendingIncoming: all.filter((c) => c.status === 'pending' && c.direction === 'incoming'),
      pendingOutgoing: all.filter((c) => c.status === 'pending' && c.direction === 'outgoing'),
    };
    this.events.notify();
  }
}
