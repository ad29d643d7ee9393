import { errorText } from '../services/commands';
import type { NativeInvoke } from '../services/nativeCommands';
import { log as appLog, type CategoryLogger } from '../services/logger';
import type { PeerKeys } from './keyExchange';
import type { SessionModule } from './sessionModule';

export interface KeyExchangeModuleDeps {
  keys: PeerKeys;
  call: NativeInvoke;
  localPeerId(): string | null;
  /** The display name the discovery server lists for a peer. */
  displayName(peerId: string): string | undefined;
  /** Sends straight to the peer's link: the key exchange goes before any gate opens. */
  sendRaw(peerId: string, envelope: Record<string, unknown>): boolean;
  log?: { crypto?: CategoryLogger; tofu?: CategoryLogger };
}

/**
 * The key exchange in the session: our X25519 key and the pinned keys are
 * loaded at start-up, our signed key is the first thing every new link
 * carries, and a received exchange is verified and pinned by `PeerKeys`.
 */
export function keyExchangeModule(deps: KeyExchangeModuleDeps): SessionModule {
  const { keys, call } = deps;
  const crypto = deps.log?.crypto ?? appLog.crypto;
  const tofu = deps.log?.tofu ?? appLog.tofu;

  async function loadLocalKey(): Promise<void> {
    const localPeerId = deps.localPeerId();
    if (localPeerId === null) return;
    try {
      const key = await call('get_x25519_public_key');
      keys.setLocal(localPeerId, key.toLowerCase());
      crypto.info(`X25519 public key: ${key.slice(0, 8)}...`);
    } catch (reason) {
      crypto.warn('failed to derive X25519 key', errorText(reason));
    }
  }

  async function loadPinnedKeys(): Promise<void> {
    try {
      const rows = await call('db_get_all_known_keys');
      keys.loadPinned(rows);
      if (rows.length > 0) tofu.info(`loaded ${rows.length} known peer keys`);
    } catch (reason) {
      tofu.warn('failed to load known keys', errorText(reason));
    }
  }

  return {
    handlers: {
      'key-exchange': (_ctx, peerId, envelope) => keys.receive(peerId, envelope, deps.displayName),
    },
    startup: { loadLocalKey, loadPinnedKeys },
    linkOpen: {
      sendKeyExchange: (peerId) => keys.sendKeyExchange((envelope) => deps.sendRaw(peerId, envelope)),
    },
  };
}
