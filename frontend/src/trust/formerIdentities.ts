import { errorText } from '../services/commands';
import { log, type CategoryLogger } from '../services/logger';
import type { NativeInvoke } from '../services/nativeCommands';
import type { FormerLocalIdentity, PeerAliases } from '../messaging/peerAliases';
import { normalizePeerId } from './peerIds';

/**
 * App setting in which the core keeps the key pairs of the identities this
 * installation rotated away from: a JSON list of {peerId, x25519Public,
 * sealedSecret}. The front end reads the ids and public keys; only the core
 * opens the secrets (a sealed body's request names the former id as `localPeerId`).
 */
export const FORMER_IDENTITIES_SETTING = 'former_identities_v1';

export interface FormerIdentitiesDeps {
  call: NativeInvoke;
  aliases: PeerAliases;
  log?: { db?: CategoryLogger };
}

function asFormer(value: unknown): FormerLocalIdentity | null {
  if (typeof value !== 'object' || value === null) return null;
  const { peerId, x25519Public } = value as Record<string, unknown>;
  const id = normalizePeerId(peerId);
  const key = normalizePeerId(x25519Public); // 64 hexadecimal digits as well
  return id !== null && key !== null ? { peerId: id, x25519Public: key } : null;
}

/**
 * Our own identity rotations, as the core recorded them: every former id of
 * ours stands for the id of today, so our conversations go on under it with
 * their history, each message opened with the key pair of the id it names.
 */
export class FormerIdentities {
  private readonly db: CategoryLogger;

  constructor(private readonly deps: FormerIdentitiesDeps) {
    this.db = deps.log?.db ?? log.db;
  }

  async load(): Promise<void> {
    let stored: unknown;
    try {
      const text = await this.deps.call('db_get_app_setting', { key: FORMER_IDENTITIES_SETTING });
      if (!text) return;
      stored = JSON.parse(text);
    } catch (reason) {
      this.db.warn('failed to load former identities:', errorText(reason));
      return;
    }
    const former = (Array.isArray(stored) ? stored : []).map(asFormer).filter((f): f is FormerLocalIdentity => f !== null);
    if (former.length === 0) return;
    this.deps.aliases.setFormerLocal(former);
    this.db.info(`loaded ${former.length} former identities of ours`);
  }
}
