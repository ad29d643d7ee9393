/**
 * Every native command with its argument and result types. The table is
 * data as well as types: `nativeCommandTable()` lists the argument names,
 * kinds and optionality in the order the core reads them, and a test holds
 * it against the core's own table (`quorvane-call --list-commands`).
 *
 * Field names of records are those the core writes: camelCase, except the
 * identity records and `FileEntry`, which use snake_case.
 */

// ---------------------------------------------------------------- records

/** `get_identity_info`. */
export interface IdentityInfo {
  /** The peer id, 64 hex digits. */
  public_key: string;
  /** The peer id's last 6 characters. */
  fingerprint: string;
  display_name: string | null;
}

/** `rotate_identity`: signed by the old signing key over the new verifying key. */
export interface RotationNotice {
  old_public_key: string;
  new_public_key: string;
  /** 128 hex digits. */
  signature: string;
}

/** A message as `db_add_message` takes it; absent optional fields take the core's defaults. */
export interface ChatMessagePayload {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted?: boolean;
  messageType?: string;
  replyTo?: string;
  expiresAt?: number;
}

/** A stored message as the message reads return it. */
export interface ChatMessageRow {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted: boolean;
  messageType: string;
  replyTo: string;
  edited: boolean;
  editedAt: number;
  /** 0 stored, 1 sent, 2 delivered, 3 read; it only grows. */
  deliveryStatus: number;
  expiresAt: number;
}

export interface ReactionRow {
  messageId: string;
  peerId: string;
  emoji: string;
}

export interface ContactRow {
  peerId: string;
  displayName: string;
  /** Seconds since the epoch. */
  addedAt: number;
  status: string;
  direction: string;
}

export interface KnownKeyRow {
  peerId: string;
  /** 64 hex digits, or "pending-key-exchange". */
  x25519Public: string;
  /** Seconds since the epoch. */
  firstSeen: number;
  lastSeen: number;
  displayName: string;
}

export interface GroupRow {
  id: string;
  name: string;
  /** Seconds since the epoch. */
  createdAt: number;
  members: string[];
  creatorPeerId: string;
}

export interface GroupKeyRow {
  groupId: string;
  symmetricKey: string;
}

export interface CrSyncStateRow {
  peerId: string;
  siteId: string;
  lastSeenVersion: number;
}

/** `db_add_crash_report` takes and `db_get_crash_reports` returns the same seven fields. */
export interface CrashReportRow {
  id: string;
  /** Seconds since the epoch. */
  timestamp: number;
  error: string;
  stack: string;
  appVersion: string;
  os: string;
  source: string;
}

export type CrashReportPayload = CrashReportRow;

export interface IndexMessagePayload {
  messageId: string;
  plaintextBody: string;
  senderName: string;
  timestamp: number;
}

export interface SearchResult {
  messageId: string;
  /** The matched text with `<mark>` around hits: text from a peer, never to be drawn as HTML. */
  snippet: string;
  senderName: string;
  timestamp: number;
}

/** One replicated change. */
export interface CrChange {
  table: string;
  /** The row key as SQL literal text. */
  pk: string;
  cid: string;
  val: string | null;
  colVersion: number;
  dbVersion: number;
  /** Upper-case hex. */
  siteId: string;
  cl: number;
  seq: number;
}

/** `open_partial_file`: the hidden partial file of a receive and the bytes it holds. */
export interface PartialFile {
  path: string;
  size: number;
}

/** One step of `sha256_file_step`; `sha256` once the whole file is hashed. */
export interface HashStep {
  done: boolean;
  hashed: number;
  sha256?: string;
}

/** A stored transfer record (`db_get_transfers`). */
export interface TransferRow {
  id: string;
  peerId: string;
  direction: string;
  name: string;
  size: number;
  sha256: string;
  fingerprint: string;
  path: string;
  slicesHeld: number;
  status: string;
  updatedAt: number;
}

export interface FileEntry {
  name: string;
  size: number;
  is_dir: boolean;
  path: string;
}

// ---------------------------------------------------------------- declarations

/** Argument kinds, named as the core's table names them, and their JavaScript values. */
interface ArgValues {
  text: string;
  integer: number;
  unsigned: number;
  int32: number;
  boolean: boolean;
  text_list: readonly string[];
  byte_list: readonly number[];
}

export type ArgKind = keyof ArgValues | 'record';

/** A record argument, with the TypeScript type of its value. */
interface RecordArg<T> {
  readonly kind: 'record';
  readonly value?: T;
}

/** `'text'` is a required text, `'text?'` one that may be absent or null. */
type ArgDecl = keyof ArgValues | `${keyof ArgValues}?` | RecordArg<unknown>;

interface Returns<R> {
  readonly result?: R;
}

interface CommandDecl<A extends Record<string, ArgDecl>, R> {
  readonly args: A;
  readonly returns: Returns<R>;
}

const record = <T>(): RecordArg<T> => ({ kind: 'record' });
const returns = <R>(): Returns<R> => ({});

function command<const A extends Record<string, ArgDecl>, R>(args: A, result: Returns<R>): CommandDecl<A, R> {
  return { args, returns: result };
}

const none = {} as const;

/**
 * One sealed body for `decrypt_batch`: a direct message (the peer's key and id, and our
 * former id it was sealed under when it is not our id of today) or a group message (its key).
 */
export type DecryptRequest =
  | { remoteX25519PublicHex: string; remotePeerId: string; ciphertextHex: string; localPeerId?: string }
  | { keyHex: string; ciphertextHex: string };

/** What `decrypt_batch` answers for one request: the plaintext, or the single command's error text. */
export type DecryptOutcome = { plaintext: string } | { error: string };

/** The native commands, arguments in the order the core reads them. */
export const NATIVE_COMMANDS = {
  // Identity
  has_identity: command(none, returns<boolean>()),
  has_stored_username: command(none, returns<boolean>()),
  needs_migration: command(none, returns<boolean>()),
  is_unlocked: command(none, returns<boolean>()),
  setup_identity: command({ username: 'text', password: 'text', displayName: 'text' }, returns<null>()),
  unlock_identity: command({ password: 'text', username: 'text?' }, returns<null>()),
  migrate_identity: command({ password: 'text', username: 'text?' }, returns<null>()),
  rotate_identity: command(
    { currentPassword: 'text', newUsername: 'text', newPassword: 'text' },
    returns<RotationNotice>(),
  ),
  reset_identity: command(none, returns<null>()),
  get_identity_info: command(none, returns<IdentityInfo>()),
  update_display_name: command({ displayName: 'text' }, returns<null>()),

  // Cryptography (hex texts in and out)
  encrypt_for_peer: command(
    { remoteX25519PublicHex: 'text', remotePeerId: 'text', plaintext: 'text' },
    returns<string>(),
  ),
  /** With `localPeerId` naming a former id of ours (kept since a rotation), opens with that id's key pair. */
  decrypt_from_peer: command(
    { remoteX25519PublicHex: 'text', remotePeerId: 'text', ciphertextHex: 'text', localPeerId: 'text?' },
    returns<string>(),
  ),
  encrypt_at_rest: command({ plaintextHex: 'text' }, returns<string>()),
  decrypt_at_rest: command({ ciphertextHex: 'text' }, returns<string>()),
  get_x25519_public_key: command(none, returns<string>()),
  sign_key_exchange: command({ x25519PublicHex: 'text' }, returns<string>()),
  verify_key_exchange: command(
    { senderEd25519PubHex: 'text', x25519PublicHex: 'text', signatureHex: 'text' },
    returns<boolean>(),
  ),
  generate_group_key: command(none, returns<string>()),
  encrypt_group_message: command({ keyHex: 'text', plaintext: 'text' }, returns<string>()),
  decrypt_group_message: command({ keyHex: 'text', ciphertextHex: 'text' }, returns<string>()),
  /** Opens up to 5 000 sealed bodies in one call; one failure does not stop the others. */
  decrypt_batch: command({ requests: record<readonly DecryptRequest[]>() }, returns<DecryptOutcome[]>()),

  // Messages, reactions and tombstones
  /** True when inserted, false when the id was already stored. */
  db_add_message: command({ message: record<ChatMessagePayload>() }, returns<boolean>()),
  /** Every message in id order; with `limit`, only the newest that many (below `beforeId` when given), still in id order. */
  db_get_all_messages: command({ limit: 'integer?', beforeId: 'text?' }, returns<ChatMessageRow[]>()),
  db_get_messages: command({ peerId1: 'text', peerId2: 'text' }, returns<ChatMessageRow[]>()),
  db_get_messages_since: command({ lastId: 'text' }, returns<ChatMessageRow[]>()),
  /** The stored rows of the ids (at most 10 000), in the order given; ids not stored are left out. */
  db_get_messages_by_ids: command({ ids: 'text_list' }, returns<ChatMessageRow[]>()),
  db_get_message_ids: command({ peerId1: 'text', peerId2: 'text' }, returns<string[]>()),
  db_get_missing_messages: command(
    { peerId1: 'text', peerId2: 'text', knownIds: 'text_list' },
    returns<ChatMessageRow[]>(),
  ),
  db_edit_message: command(
    { id: 'text', newBody: 'text', encrypted: 'boolean', editedAt: 'integer' },
    returns<null>(),
  ),
  db_delete_single_message: command({ id: 'text' }, returns<null>()),
  db_delete_messages_for_peer: command({ peerId1: 'text', peerId2: 'text' }, returns<null>()),
  db_clear_messages: command(none, returns<null>()),
  db_mark_delivered: command({ id: 'text', status: 'int32?' }, returns<null>()),
  db_mark_delivered_batch: command({ ids: 'text_list', status: 'int32' }, returns<null>()),
  db_get_peer_ids_with_messages: command(none, returns<string[]>()),
  db_get_deleted_message_ids: command(none, returns<string[]>()),
  db_clear_deleted_messages: command(none, returns<null>()),
  /** The number of tombstones removed. */
  db_prune_deleted_ids: command({ maxKeep: 'integer' }, returns<number>()),
  db_add_reaction: command({ messageId: 'text', emoji: 'text', peerId: 'text' }, returns<null>()),
  db_remove_reaction: command({ messageId: 'text', emoji: 'text', peerId: 'text' }, returns<null>()),
  db_get_all_reactions: command(none, returns<ReactionRow[]>()),

  // Contacts, keys, groups, settings and crash reports
  db_add_contact: command(
    { peerId: 'text', displayName: 'text', status: 'text?', direction: 'text?' },
    returns<null>(),
  ),
  db_get_contacts: command(none, returns<ContactRow[]>()),
  db_update_contact_status: command({ peerId: 'text', status: 'text' }, returns<null>()),
  db_remove_contact: command({ peerId: 'text' }, returns<null>()),
  db_save_known_key: command({ peerId: 'text', x25519Public: 'text' }, returns<null>()),
  db_get_known_key: command({ peerId: 'text' }, returns<KnownKeyRow | null>()),
  db_get_all_known_keys: command(none, returns<KnownKeyRow[]>()),
  db_update_known_key_display_name: command({ peerId: 'text', displayName: 'text' }, returns<null>()),
  db_clear_known_keys: command(none, returns<null>()),
  db_create_group: command(
    { id: 'text', name: 'text', members: 'text_list', creatorPeerId: 'text?' },
    returns<null>(),
  ),
  db_get_groups: command(none, returns<GroupRow[]>()),
  db_delete_group: command({ id: 'text' }, returns<null>()),
  db_remove_group_member: command({ groupId: 'text', peerId: 'text' }, returns<null>()),
  db_save_group_key: command({ groupId: 'text', symmetricKey: 'text' }, returns<null>()),
  db_get_all_group_keys: command(none, returns<GroupKeyRow[]>()),
  db_get_app_setting: command({ key: 'text' }, returns<string | null>()),
  db_set_app_setting: command({ key: 'text', value: 'text' }, returns<null>()),
  db_save_cr_sync_state: command(
    { peerId: 'text', siteId: 'text', lastSeenVersion: 'integer' },
    returns<null>(),
  ),
  db_get_cr_sync_states: command(none, returns<CrSyncStateRow[]>()),
  db_add_crash_report: command({ report: record<CrashReportPayload>() }, returns<null>()),
  db_get_crash_reports: command(none, returns<CrashReportRow[]>()),
  db_clear_crash_reports: command(none, returns<null>()),
  db_get_crash_reporting_enabled: command(none, returns<boolean>()),
  db_set_crash_reporting_enabled: command({ enabled: 'boolean' }, returns<null>()),

  // Search, backup, schema and replication
  db_index_message: command({ message: record<IndexMessagePayload>() }, returns<null>()),
  db_search_messages: command({ query: 'text', limit: 'integer?' }, returns<SearchResult[]>()),
  db_backup: command({ path: 'text' }, returns<null>()),
  db_get_migration_version: command(none, returns<number>()),
  db_get_site_id: command(none, returns<string>()),
  /** With `limit` (and `afterSeq`): at most that many changes after (sinceVersion, afterSeq), in the same order. */
  db_get_changes_since: command(
    { peerSiteId: 'text', sinceVersion: 'integer', limit: 'integer?', afterSeq: 'integer?' },
    returns<CrChange[]>(),
  ),
  /** The highest local database version after the import (0 when none). */
  db_apply_changes: command({ changes: record<readonly CrChange[]>() }, returns<number>()),

  // Files
  list_directory: command({ path: 'text' }, returns<FileEntry[]>()),
  read_file_chunk: command({ path: 'text', offset: 'unsigned', length: 'unsigned' }, returns<string>()),
  save_file: command({ path: 'text', data: 'byte_list' }, returns<null>()),
  get_downloads_dir: command(none, returns<string>()),

  // File transfer: partial receives, stepwise hashing, previews, staged copies
  open_partial_file: command({ transferId: 'text' }, returns<PartialFile>()),
  /** The bytes written. */
  write_partial_file: command({ transferId: 'text', offset: 'unsigned', data: 'text' }, returns<number>()),
  /** The bytes held; null without a partial file. */
  get_partial_file_size: command({ transferId: 'text' }, returns<number | null>()),
  /** The path the whole file took. */
  finish_partial_file: command({ transferId: 'text', fileName: 'text' }, returns<string>()),
  discard_partial_file: command({ transferId: 'text' }, returns<null>()),
  sha256_file_step: command({ jobId: 'text', path: 'text' }, returns<HashStep>()),
  /** The whole file (at most 20 MiB) as Base64. */
  read_preview_file: command({ path: 'text' }, returns<string>()),
  /** The staged file's path. */
  write_staged_file: command({ stageId: 'text', fileName: 'text', offset: 'unsigned', data: 'text' }, returns<string>()),
  remove_staged_file: command({ stageId: 'text' }, returns<null>()),
  db_save_transfer: command(
    {
      id: 'text',
      peerId: 'text',
      direction: 'text',
      name: 'text',
      size: 'integer',
      sha256: 'text',
      fingerprint: 'text',
      path: 'text',
      slicesHeld: 'integer',
      status: 'text',
    },
    returns<null>(),
  ),
  db_get_transfers: command(none, returns<TransferRow[]>()),
  db_delete_transfer: command({ id: 'text' }, returns<null>()),
} as const;

// ---------------------------------------------------------------- derived types

type Table = typeof NATIVE_COMMANDS;

export type NativeCommandName = keyof Table;

type ArgValue<D> =
  D extends RecordArg<infer T>
    ? T
    : D extends `${infer K extends keyof ArgValues}?`
      ? ArgValues[K] | null
      : D extends keyof ArgValues
        ? ArgValues[D]
        : never;

type Declared<N extends NativeCommandName> = Table[N]['args'];
type RequiredKeys<A> = { [K in keyof A]: A[K] extends `${string}?` ? never : K }[keyof A];
type OptionalKeys<A> = Exclude<keyof A, RequiredKeys<A>>;
type Simplify<T> = { [K in keyof T]: T[K] } & {};

/** The arguments object of command N; optional arguments may be left out or null. */
export type NativeArgs<N extends NativeCommandName> = Simplify<
  { -readonly [K in RequiredKeys<Declared<N>>]: ArgValue<Declared<N>[K]> } & {
    -readonly [K in OptionalKeys<Declared<N>>]?: ArgValue<Declared<N>[K]>;
  }
>;

/** The JSON value command N resolves with (null for "nothing"). */
export type NativeResult<N extends NativeCommandName> =
  Table[N]['returns'] extends Returns<infer R> ? R : never;

/** The arguments parameter of a call: optional when the command needs none. */
export type NativeArgsParam<N extends NativeCommandName> =
  Record<string, never> extends NativeArgs<N> ? [args?: NativeArgs<N>] : [args: NativeArgs<N>];

/**
 * A function that calls native commands as the command wrapper does, typed by the map;
 * modules take one of these so that tests can hand in a fake.
 */
export type NativeInvoke = <N extends NativeCommandName>(name: N, ...args: NativeArgsParam<N>) => Promise<NativeResult<N>>;

export function isNativeCommand(name: string): name is NativeCommandName {
  return Object.hasOwn(NATIVE_COMMANDS, name);
}

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;

/** Whether a value is of an argument kind, as the core reads it. */
const IS_KIND: Readonly<Record<ArgKind, (value: unknown) => boolean>> = {
  text: (v) => typeof v === 'string',
  integer: (v) => Number.isSafeInteger(v),
  unsigned: (v) => Number.isSafeInteger(v) && (v as number) >= 0,
  int32: (v) => Number.isInteger(v) && (v as number) >= INT32_MIN && (v as number) <= INT32_MAX,
  boolean: (v) => typeof v === 'boolean',
  text_list: (v) => Array.isArray(v) && v.every((item) => typeof item === 'string'),
  byte_list: (v) => Array.isArray(v) && v.every((item) => Number.isInteger(item) && item >= 0 && item <= 255),
  // The core reads the record's own fields; here only that it is one.
  record: (v) => typeof v === 'object' && v !== null,
};

/**
 * Arguments that came as data (a name chosen at run time) checked against
 * command N's declaration: every argument of its kind, the required ones
 * present, no other. The call's arguments when they pass, else why not.
 */
export function checkNativeArgs<N extends NativeCommandName>(name: N, args: unknown): NativeArgsParam<N> | string {
  if (typeof args !== 'object' || args === null || Array.isArray(args)) return `${name}: the arguments are no object`;
  const given = args as Record<string, unknown>;
  const declared = Object.entries(NATIVE_COMMANDS[name].args as Record<string, ArgDecl>).map(([arg, decl]) => describeArg(arg, decl));
  for (const key of Object.keys(given)) {
    if (!declared.some((arg) => arg.name === key)) return `${name}: no argument ${key}`;
  }
  for (const arg of declared) {
    const value = Object.hasOwn(given, arg.name) ? given[arg.name] : undefined;
    if (value === undefined || value === null) {
      if (!arg.optional) return `${name}: ${arg.name} is missing`;
    } else if (!IS_KIND[arg.type](value)) {
      return `${name}: ${arg.name} is not ${arg.type}`;
    }
  }
  // Checked above against the very declaration these types are made from.
  return [given] as NativeArgsParam<N>;
}

// ---------------------------------------------------------------- the table as data

export interface NativeArgDescription {
  name: string;
  type: ArgKind;
  optional: boolean;
}

export interface NativeCommandDescription {
  name: string;
  args: NativeArgDescription[];
}

function describeArg(name: string, decl: ArgDecl): NativeArgDescription {
  if (typeof decl !== 'string') return { name, type: decl.kind, optional: false };
  const optional = decl.endsWith('?');
  return { name, type: (optional ? decl.slice(0, -1) : decl) as ArgKind, optional };
}

/** The commands in declaration order, each with its arguments in reading order. */
export function nativeCommandTable(): NativeCommandDescription[] {
  return Object.entries(NATIVE_COMMANDS).map(([name, decl]) => ({
    name,
    args: Object.entries(decl.args as Record<string, ArgDecl>).map(([arg, kind]) => describeArg(arg, kind)),
  }));
}
