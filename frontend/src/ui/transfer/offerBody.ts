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
