// Seeds data directories for the conversation benchmark through quorvane-call
// (the real command registry and start-up, no window): identities, pinned
// keys, and stored messages sealed as the app stores them (`encrypt_for_peer`
// between the local identity and the conversation's peer).
import { spawn } from 'node:child_process';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

/** A canonical ULID for a millisecond time. */
export function ulid(ms) {
  let time = '';
  let t = ms;
  for (let i = 0; i < 10; i += 1) {
    time = CROCKFORD[t % 32] + time;
    t = Math.floor(t / 32);
  }
  const bytes = randomBytes(16);
  let rest = '';
  for (let i = 0; i < 16; i += 1) rest += CROCKFORD[bytes[i] % 32];
  return time + rest;
}

/** A peer as others see it: Ed25519 peer id and X25519 public key (no secret kept). */
export function fakePeer() {
  const ed = generateKeyPairSync('ed25519');
  const x = generateKeyPairSync('x25519');
  return {
    peerId: Buffer.from(ed.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex'),
    x25519: Buffer.from(x.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex'),
  };
}

/**
 * Runs quorvane-call over `dataDir` with the given calls, one per line;
 * resolves with the answers in order. Any `err` answer fails the run.
 */
export function quorvaneCall(binary, dataDir, calls) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { env: { ...process.env, QUORVANE_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'pipe'] });
    const answers = [];
    const errors = [];
    child.stderr.on('data', (chunk) => errors.push(chunk.toString()));
    createInterface({ input: child.stdout }).on('line', (line) => answers.push(JSON.parse(line)));
    child.once('error', reject);
    child.once('exit', (code) => {
      const failed = answers.findIndex((a) => 'err' in a);
      if (code !== 0) reject(new Error(`quorvane-call exited ${code}: ${errors.join('').slice(-2000)}`));
      else if (answers.length !== calls.length) reject(new Error(`quorvane-call answered ${answers.length} of ${calls.length} calls`));
      else if (failed >= 0) reject(new Error(`quorvane-call: ${calls[failed].cmd} failed: ${answers[failed].err}`));
      else resolve(answers.map((a) => a.ok));
    });
    // Written in chunks, so a long list of calls does not sit in one string.
    let at = 0;
    const pump = () => {
      while (at < calls.length) {
        const chunk = calls.slice(at, at + 2000).map((c) => JSON.stringify(c)).join('\n') + '\n';
        at += 2000;
        if (!child.stdin.write(chunk)) return child.stdin.once('drain', pump);
      }
      child.stdin.end();
    };
    pump();
  });
}

const unlock = (name) => ({ cmd: 'unlock_identity', args: { username: name, password: `${name} password` } });

/** Makes an identity in `dataDir`; resolves with its peer id and X25519 key. */
export async function makeIdentity(binary, dataDir, name) {
  const [, info, x25519] = await quorvaneCall(binary, dataDir, [
    { cmd: 'setup_identity', args: { username: name, password: `${name} password`, displayName: name } },
    { cmd: 'get_identity_info', args: {} },
    { cmd: 'get_x25519_public_key', args: {} },
  ]);
  return { name, dataDir, peerId: info.public_key, x25519, password: `${name} password` };
}

/** Seals `rows` (each with its conversation's peer and key) with the identity of `dataDir`; returns the bodies. */
export async function seal(binary, identity, rows) {
  const calls = [unlock(identity.name)];
  for (const row of rows) calls.push({ cmd: 'encrypt_for_peer', args: { remoteX25519PublicHex: row.peerKey, remotePeerId: row.peer, plaintext: row.text } });
  return (await quorvaneCall(binary, identity.dataDir, calls)).slice(1);
}

/**
 * Stores `messages` (db_add_message), marks the local identity's own ones
 * with `ownStatus` (by id → status), and pins `pins` (peer → X25519 key).
 */
export async function store(binary, identity, messages, statuses, pins) {
  const calls = [unlock(identity.name)];
  for (const [peerId, key] of pins) calls.push({ cmd: 'db_save_known_key', args: { peerId, x25519Public: key } });
  for (const message of messages) calls.push({ cmd: 'db_add_message', args: { message } });
  const byStatus = new Map();
  for (const [id, status] of statuses) {
    if (!byStatus.has(status)) byStatus.set(status, []);
    byStatus.get(status).push(id);
  }
  for (const [status, ids] of byStatus) {
    for (let i = 0; i < ids.length; i += 1000) calls.push({ cmd: 'db_mark_delivered_batch', args: { ids: ids.slice(i, i + 1000), status } });
  }
  await quorvaneCall(binary, identity.dataDir, calls);
}
