/** What a file-offer chat record says, read defensively: its body comes from a peer. */
export interface OfferBody {
  fileId: string;
  fileName: string;
  fileSize: number;
}

export function parseOfferBody(body: string): OfferBody | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return null;
  const { fileId, fileName, fileSize } = parsed as Record<string, unknown>;
  if (typeof fileId !== 'string' || fileId === '' || fileId.length > 128) return null;
  if (typeof fileName !== 'string' || fileName === '') return null;
  if (typeof fileSize !== 'number' || !Number.isFinite(fileSize) || fileSize < 0) return null;
  return { fileId, fileName: fileName.slice(0, 512), fileSize };
}

/**
 * The messages with each file offer drawn once. Both sides record an offer
 * under ids of their own, so after history is exchanged a conversation can
 * hold the sender's record and the receiver's for one file: the earlier one
 * stays. Without repeats the same array comes back.
 */
export function withoutRepeatedOffers<M extends { messageType: string; body: string }>(messages: readonly M[]): readonly M[] {
  const seen = new Set<string>();
  let repeats = false;
  const kept = messages.filter((m) => {
    if (m.messageType !== 'file-offer') return true;
    const fileId = parseOfferBody(m.body)?.fileId;
    if (fileId === undefined) return true;
    if (seen.has(fileId)) {
      repeats = true;
      return false;
    }
    seen.add(fileId);
    return true;
  });
  return repeats ? kept : messages;
}
