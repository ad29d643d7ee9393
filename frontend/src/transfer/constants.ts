/** The limits and sizes of file transfer. */

/** Bytes per `file-chunk`. */
export const SLICE_BYTES = 65_536;
/** Base64 characters of one full slice. */
export const FULL_SLICE_CHARS = 87_384;
/** Largest file offered or accepted (200 MiB). */
export const MAX_FILE_BYTES = 209_715_200;
/** Largest slice count (200 MiB ÷ 64 KiB). */
export const MAX_SLICES = 3_200;
/**
 * Between two clients that both announce large files in their key exchange:
 * files up to 4 GiB (65 536 slices), and up to 8 GiB in flight (receives go
 * to disk, so memory does not grow with them).
 */
export const MAX_LARGE_FILE_BYTES = 4_294_967_296;
export const MAX_LARGE_SLICES = 65_536;
export const MAX_LARGE_IN_FLIGHT_BYTES = 8_589_934_592;
/** Longer `data` is refused. */
export const MAX_SLICE_CHARS = 120_000;
/** Most transfers pending or transferring at once. */
export const MAX_IN_FLIGHT = 6;
/** Most bytes of such transfers at once (400 MiB). */
export const MAX_IN_FLIGHT_BYTES = 419_430_400;
/** Largest folder offer. */
export const MAX_DIR_FILES = 2_000;
/** A receive with no slice for this long fails. */
export const STALL_MS = 60_000;
/** Open file offers and folder offers kept per peer; further ones are dropped. */
export const MAX_OFFERS_PER_PEER = 100;
export const MAX_DIR_OFFERS_PER_PEER = 20;

/**
 * Flow control of a send: slices go out while the channel's queue holds less
 * than the high mark, and the sender waits for it to drain to the low mark.
 * Chromium closes a channel whose queue passes 16 MiB; 1 MiB keeps the link
 * busy on loopback and far from that.
 */
export const BUFFER_HIGH_BYTES = 1_048_576;
export const BUFFER_LOW_BYTES = 131_072;
/** Slices read ahead of the channel, so a read's round trip to the core never idles the link. */
export const READ_AHEAD_SLICES = 8;
/**
 * The largest `file-chunk` text: a full slice with its id, indexes and keys.
 * A link whose largest message is smaller cannot carry slices.
 */
export const SLICE_ENVELOPE_BYTES = FULL_SLICE_CHARS + 256;
/** Progress redraws at most this often. */
export const PROGRESS_REDRAW_MS = 100;
/** Images up to this size get a preview. */
export const MAX_PREVIEW_BYTES = 20 * 1024 * 1024;

/** Slices of a file of `size` bytes. */
export function sliceCount(size: number): number {
  return Math.ceil(size / SLICE_BYTES);
}

/** Base64 characters of slice `index` of a file of `size` bytes (padded). */
export function sliceChars(size: number, index: number): number {
  const bytes = Math.min(SLICE_BYTES, size - index * SLICE_BYTES);
  return Math.ceil(bytes / 3) * 4;
}
