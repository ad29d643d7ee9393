/**
 * The transfers, offers, folder offers and staged files of the session, as
 * the screens read them: each change makes a new snapshot. Progress alone
 * redraws at most every PROGRESS_REDRAW_MS; any other change at once.
 */

import type { Timers, TimerHandle } from '../net/deps';
import { createEventStore, type ReadableStore } from '../services/eventStore';
import { PROGRESS_REDRAW_MS } from './constants';
import type { FileTransfer, IncomingDirOffer, IncomingFileOffer, StagedFile, TransferSnapshot } from './types';

export class TransferStore implements ReadableStore<TransferSnapshot> {
  private readonly events = createEventStore();
  private readonly transferMap = new Map<string, FileTransfer>();
  private offerList: IncomingFileOffer[] = [];
  private dirOfferList: IncomingDirOffer[] = [];
  private readonly stagedMap = new Map<string, readonly StagedFile[]>();
  private current: TransferSnapshot | null = null;
  private redrawTimer: TimerHandle | null = null;

  constructor(private readonly timers: Timers) {}

  readonly subscribe = (callback: () => void): (() => void) => this.events.subscribe(callback);

  readonly getSnapshot = (): TransferSnapshot => {
    this.current ??= Object.freeze({
      transfers: new Map(this.transferMap),
      offers: Object.freeze([...this.offerList]),
      dirOffers: Object.freeze([...this.dirOfferList]),
      staged: new Map(this.stagedMap),
    });
    return this.current;
  };

  transfer(fileId: string): FileTransfer | undefined {
    return this.transferMap.get(fileId);
  }

  transfers(): FileTransfer[] {
    return [...this.transferMap.values()];
  }

  /** Puts or replaces a transfer; `progressOnly` changes wait for the next redraw. */
  putTransfer(transfer: FileTransfer, progressOnly = false): void {
    this.transferMap.set(transfer.fileId, Object.freeze({ ...transfer }));
    this.changed(progressOnly);
  }

  /** Merges fields into a held transfer; answers the new record (undefined when none is held). */
  patchTransfer(fileId: string, patch: Partial<FileTransfer>): FileTransfer | undefined {
    const held = this.transferMap.get(fileId);
    if (!held) return undefined;
    const next = { ...held, ...patch };
    const progressOnly = Object.keys(patch).every((key) => key === 'progress' || key === 'receivedChunks');
    this.putTransfer(next, progressOnly);
    return this.transferMap.get(fileId);
  }

  offers(): readonly IncomingFileOffer[] {
    return this.offerList;
  }

  offer(fileId: string): IncomingFileOffer | undefined {
    return this.offerList.find((o) => o.fileId === fileId);
  }

  addOffer(offer: IncomingFileOffer): void {
    this.offerList = [...this.offerList.filter((o) => o.fileId !== offer.fileId), Object.freeze({ ...offer })];
    this.changed(false);
  }

  dropOffer(fileId: string): void {
    this.offerList = this.offerList.filter((o) => o.fileId !== fileId);
    this.changed(false);
  }

  dirOffers(): readonly IncomingDirOffer[] {
    return this.dirOfferList;
  }

  addDirOffer(offer: IncomingDirOffer): void {
    this.dirOfferList = [...this.dirOfferList.filter((o) => o.dirId !== offer.dirId), Object.freeze({ ...offer })];
    this.changed(false);
  }

  staged(peerId: string): readonly StagedFile[] {
    return this.stagedMap.get(peerId) ?? [];
  }

  setStaged(peerId: string, files: readonly StagedFile[]): void {
    if (files.length === 0) this.stagedMap.delete(peerId);
    else this.stagedMap.set(peerId, Object.freeze([...files]));
    this.changed(false);
  }

  /** Stops a pending redraw (the session ended). */
  destroy(): void {
    if (this.redrawTimer !== null) this.timers.clearTimeout(this.redrawTimer);
    this.redrawTimer = null;
  }

  private changed(progressOnly: boolean): void {
    this.current = null;
    if (!progressOnly) {
      if (this.redrawTimer !== null) this.timers.clearTimeout(this.redrawTimer);
      this.redrawTimer = null;
      this.events.notify();
      return;
    }
    if (this.redrawTimer !== null) return;
    this.redrawTimer = this.timers.setTimeout(() => {
      this.redrawTimer = null;
      this.events.notify();
    }, PROGRESS_REDRAW_MS);
  }
}
