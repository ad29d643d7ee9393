/**
 * Two transfer modules wired to each other in-process: each has a core of
 * its own that keeps files in memory (a desktop folder for receives, any
 * path for sources), and a link that carries each text through the
 * envelope checks to the other side's handlers. The link can close and open
 * again, and one side can be "restarted" with its stored records.
 */

import { createHash } from 'node:crypto';
import { checkEnvelope, IGNORED, type EnvelopeOf, type EnvelopeType } from '../../messaging/envelope';
import type { DispatchContext, PeerLinks } from '../../messaging/dispatcher';
import type { NativeArgs, NativeCommandName, NativeInvoke, TransferRow } from '../../services/nativeCommands';
import { ManualTimers, RecordingLogger } from '../../testing/manualTimers';
import { SLICE_BYTES } from '../constants';
import type { OfferRecordFields } from '../transferKit';
import { createTransferManager, type TransferManager } from '../transferManager';

export const DESKTOP = '/home/u/Desktop';

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

/** The file commands and transfer records of one side, over an in-memory disk. */
export class FakeCore {
  readonly files = new Map<string, Uint8Array>();
  readonly rows = new Map<string, TransferRow>();
  readonly calls: string[] = [];
  /** Sizes the folder listing reports in place of the held bytes (a large file without its bytes). */
  readonly listedSizes = new Map<string, number>();
  private hashJobs = new Map<string, number>();
  /** Replaces the answer of `read_file_chunk` (a short read, a failure). */
  readChunk: ((path: string, offset: number, length: number) => string) | null = null;

  readonly call = (async (name: NativeCommandName, args?: Record<string, unknown>) => {
    this.calls.push(name);
    return this.run(name, (args ?? {}) as never);
  }) as NativeInvoke;

  partialPath(id: string): string {
    return `${DESKTOP}/.quorvane-${id}.part`;
  }

  /** Files in the desktop folder, hidden ones included. */
  desktopNames(): string[] {
    return [...this.files.keys()].filter((p) => p.startsWith(`${DESKTOP}/`)).map((p) => p.slice(DESKTOP.length + 1)).sort();
  }

  private file(path: string): Uint8Array {
    const bytes = this.files.get(path);
    if (!bytes) throw new Error('failed to open file: No such file or directory');
    return bytes;
  }

  private run<N extends NativeCommandName>(name: N, args: NativeArgs<N>): unknown {
    const a = args as unknown as Record<string, unknown>;
    const str = (key: string) => a[key] as string;
    const num = (key: string) => a[key] as number;
    switch (name) {
      case 'list_directory': {
        const dir = str('path');
        return [...this.files.entries()]
          .filter(([p]) => p.slice(0, p.lastIndexOf('/')) === dir && !p.slice(dir.length + 1).startsWith('.'))
          .map(([p, bytes]) => ({ name: p.slice(dir.length + 1), size: this.listedSizes.get(p) ?? bytes.length, is_dir: false, path: p }));
      }
      case 'read_file_chunk': {
        const [path, offset, length] = [str('path'), num('offset'), num('length')];
        if (this.readChunk) return this.readChunk(path, offset, length);
        return b64(this.file(path).subarray(offset, offset + Math.min(length, 262_144)));
      }
      case 'sha256_file_step': {
        const [jobId, path] = [str('jobId'), str('path')];
        const bytes = this.file(path);
        const step = 8 * 1024 * 1024;
        const done = (this.hashJobs.get(jobId) ?? 0) + step;
        if (done < bytes.length) {
          this.hashJobs.set(jobId, done);
          return { done: false, hashed: done };
        }
        this.hashJobs.delete(jobId);
        return { done: true, hashed: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
      }
      case 'open_partial_file': {
        const path = this.partialPath(str('transferId'));
        if (!this.files.has(path)) this.files.set(path, new Uint8Array(0));
        return { path, size: this.file(path).length };
      }
      case 'write_partial_file': {
        const [transferId, offset, data] = [str('transferId'), num('offset'), str('data')];
        const path = this.partialPath(transferId);
        const held = this.file(path);
        if (offset > held.length) throw new Error('offset beyond the data held');
        const bytes = Buffer.from(data, 'base64');
        const next = new Uint8Array(offset + bytes.length);
        next.set(held.subarray(0, offset));
        next.set(bytes, offset);
        this.files.set(path, next);
        return bytes.length;
      }
      case 'get_partial_file_size':
        return this.files.get(this.partialPath(str('transferId')))?.length ?? null;
      case 'finish_partial_file': {
        const [transferId, fileName] = [str('transferId'), str('fileName')];
        const bytes = this.file(this.partialPath(transferId));
        const dot = fileName.lastIndexOf('.');
        let candidate = fileName;
        for (let n = 1; this.files.has(`${DESKTOP}/${candidate}`); n += 1) {
          candidate = dot > 0 ? `${fileName.slice(0, dot)} (${n})${fileName.slice(dot)}` : `${fileName} (${n})`;
        }
        this.files.delete(this.partialPath(transferId));
        this.files.set(`${DESKTOP}/${candidate}`, bytes);
        return `${DESKTOP}/${candidate}`;
      }
      case 'discard_partial_file':
        this.files.delete(this.partialPath(str('transferId')));
        return null;
      case 'db_save_transfer': {
        const row = { ...(a as unknown as TransferRow), updatedAt: 0 };
        this.rows.set(row.id, row);
        return null;
      }
      case 'db_get_transfers':
        return [...this.rows.values()];
      case 'write_staged_file': {
        const [stageId, fileName, offset, data] = [str('stageId'), str('fileName'), num('offset'), str('data')];
        const path = `/data/staging/${stageId}/${fileName}`;
        const held = offset === 0 ? new Uint8Array(0) : this.file(path);
        this.files.set(path, new Uint8Array(Buffer.concat([held.subarray(0, offset), Buffer.from(data, 'base64')])));
        return path;
      }
      case 'remove_staged_file':
        for (const p of [...this.files.keys()]) if (p.startsWith(`/data/staging/${str('stageId')}/`)) this.files.delete(p);
        return null;
      case 'read_preview_file':
        return b64(this.file(str('path')));
      default:
        throw new Error(`unexpected command ${name}`);
    }
  }
}

export interface Side {
  readonly id: string;
  readonly core: FakeCore;
  readonly log: RecordingLogger;
  readonly records: OfferRecordFields[];
  /** Texts this side sent, in order. */
  readonly sent: string[];
  transfers: TransferManager;
  /** Rewrites (or drops: null) what this side sends. */
  outgoing: ((text: string) => string | null) | null;
}

const CTX: DispatchContext = { localPeerId: null, ownDeviceProven: () => true };

export class TransferPair {
  readonly timers = new ManualTimers();
  readonly a: Side;
  readonly b: Side;
  private open = true;
  /** Deliveries not finished yet, so a test can wait for the link to go quiet. */
  private inFlight: Promise<unknown> = Promise.resolve();
  /** The largest message the links take. */
  maxMessageSize = 262_144;

  constructor() {
    this.a = this.makeSide('a'.repeat(64), new FakeCore());
    this.b = this.makeSide('b'.repeat(64), new FakeCore());
  }

  private other(side: Side): Side {
    return side === this.a ? this.b : this.a;
  }

  private makeSide(id: string, core: FakeCore): Side {
    const side = { id, core, log: new RecordingLogger(), records: [], sent: [], outgoing: null } as unknown as Side;
    side.transfers = this.build(side);
    return side;
  }

  private build(side: Side): TransferManager {
    let ulids = 0;
    const links: PeerLinks = {
      send: (_peerId, text) => {
        if (!this.open) return false;
        side.sent.push(text);
        const out = side.outgoing ? side.outgoing(text) : text;
        if (out !== null) this.deliver(this.other(side), side.id, out);
        return true;
      },
      isLinked: () => this.open,
      maxMessageSize: () => this.maxMessageSize,
      bufferedAmount: () => 0,
      whenBufferedAtMost: async () => this.open,
    };
    return createTransferManager({
      call: side.core.call,
      links,
      timers: this.timers,
      localPeerId: () => side.id,
      localName: () => `name-${side.id[0]}`,
      peerName: (peerId) => peerId.slice(0, 8),
      recordOffer: (fields) => side.records.push(fields),
      newFileId: () => `01HZX3K9Q2M4N5P6R7S8T9V0${side.id[0]!.toUpperCase()}${(ulids += 1)}`,
      newUuid: () => `uuid-${side.id[0]}-${(ulids += 1)}`,
      log: side.log,
    });
  }

  /** Hands a text to the side's handlers as the dispatcher would, checked first. */
  deliver(to: Side, fromPeerId: string, text: string): void {
    const step = this.inFlight.then(async () => {
      await Promise.resolve();
      const raw = JSON.parse(text) as Record<string, unknown>;
      const type = raw.type as EnvelopeType;
      const envelope = checkEnvelope(type, raw, 0);
      if (envelope === null || envelope === IGNORED) {
        to.log.warn('rejected invalid', type);
        return;
      }
      const handler = to.transfers.handlers[type] as ((ctx: DispatchContext, peer: string, e: EnvelopeOf<typeof type>) => unknown) | undefined;
      await handler?.(CTX, fromPeerId, envelope as EnvelopeOf<typeof type>);
    });
    this.inFlight = step.catch(() => undefined);
  }

  /** Waits until nothing moves any more: deliveries, native calls and send loops. */
  async settle(): Promise<void> {
    for (let i = 0; i < 2_000; i += 1) {
      const before = this.inFlight;
      await before;
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (this.inFlight === before) return;
    }
  }

  close(): void {
    this.open = false;
    for (const side of [this.a, this.b]) side.transfers.sessionModule.linkClose?.(this.other(side).id, undefined);
  }

  /** Each side's key exchange on the link: whether it announced large files. */
  announceLargeFiles(a: boolean, b: boolean): void {
    this.a.transfers.sessionModule.keyExchange?.onLargeFiles?.(this.b.id, b);
    this.b.transfers.sessionModule.keyExchange?.onLargeFiles?.(this.a.id, a);
  }

  async reopen(): Promise<void> {
    this.open = true;
    for (const side of [this.a, this.b]) await side.transfers.sessionModule.linkOpen?.resumeTransfers?.(this.other(side).id);
  }

  /** The side starts again from what its core stored (the link is closed meanwhile). */
  async restart(side: Side): Promise<void> {
    side.transfers.sessionModule.end?.();
    side.transfers = this.build(side);
    await side.transfers.sessionModule.startup?.finishLoads?.();
  }
}

/** Bytes that differ slice by slice, so a shifted or repeated slice shows. */
export function patternBytes(size: number, seed = 1): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + seed * 7 + Math.floor(i / SLICE_BYTES)) & 0xff;
  return bytes;
}
