/**
 * Every key the front end stores under, in one place. The strings are what
 * earlier versions wrote: changing one loses what users have stored, so a
 * key is renamed only together with a migration of its stored value.
 */

/** Keys in the web view's local storage (kept across restarts). */
export const STORAGE_KEYS = {
  logLevel: 'quorvane:log-level',
  theme: 'quorvane:theme',
  notifications: 'quorvane:notifications',
  sounds: 'quorvane:sounds',
  /** "true": message notifications show the sender's name and not the text. */
  notificationNameOnly: 'quorvane:notification-name-only',
  botAutoApprove: 'quorvane:bot-auto-approve',
  metrics: 'quorvane:metrics',
  sidebar: 'quorvane:sidebar',
  /** "false": the sidebar's network section is folded. */
  sidebarNetwork: 'quorvane:sidebar-network',
  /** This installation's device id, created once (an identity reset keeps it). */
  deviceId: 'quorvane:device-id',
  /** Discovery servers learned from network maps, as a JSON array of normal-form URLs. */
  knownServers: 'quorvane:known-servers',
  /** The discovery server the user chose. */
  preferredServer: 'quorvane:preferred-server',
  /** The last position found, with the time it was found. */
  geo: 'quorvane:geo',
  /** An earth image address for the globe, set by the user; unset, the earth is drawn from bundled data. */
  globeImageUrl: 'quorvane:globe-image-url',
  audioInputDeviceId: 'quorvane:audioInputDeviceId',
  audioOutputDeviceId: 'quorvane:audioOutputDeviceId',
  /** The STUN server of the bot voice connection when the discovery server hands out none. */
  botStunServer: 'quorvane:bot-stun-server',
  /** The name and short id of the identity last unlocked here, shown on the unlock screen. */
  lastIdentity: 'quorvane:last-identity',
} as const;

/** Prefix of the per-conversation drafts: the conversation's peer or group id follows it. */
export const DRAFT_KEY_PREFIX = 'quorvane:draft:';

/** The key of one conversation's unsent draft. */
export function draftKey(conversationId: string): string {
  return `${DRAFT_KEY_PREFIX}${conversationId}`;
}

/** Keys in the tab's session storage (gone when the tab closes). */
export const SESSION_STORAGE_KEYS = {
  /** The bridge's access token, kept so that a reload of the tab still reaches the bridge. */
  bridgeToken: 'quorvane:bridge-token',
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];
