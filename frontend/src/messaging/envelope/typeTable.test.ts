import { describe, expect, it } from 'vitest';
import { ALICE, BOB, ID, message, NOW, parse, SEALED } from '../testing/envelopeFixtures';
import { checkEnvelope } from './checkEnvelope';
import { ENVELOPE_TYPES, isEnvelopeType, wire } from './typeTable';
import type { Envelope } from './types';

describe('type table', () => {
  it('knows every type and nothing from Object.prototype', () => {
    expect(ENVELOPE_TYPES).toHaveLength(37);
    for (const type of ENVELOPE_TYPES) expect(isEnvelopeType(type)).toBe(true);
    for (const name of ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf', '', 'offer', 'CHAT']) {
      expect(isEnvelopeType(name)).toBe(false);
    }
    expect(isEnvelopeType(undefined)).toBe(false);
  });
});

describe('wire', () => {
  it('writes v 1, and what it writes passes the check unchanged', () => {
    const envelopes: Envelope[] = [
      { type: 'chat', message: message({ encrypted: true, body: SEALED, replyTo: ID }) as never },
      { type: 'message-reaction', messageId: ID, emoji: '👍', action: 'remove' },
      { type: 'message-edit', messageId: ID, newBody: 'fixed', encrypted: false },
      { type: 'presence', status: 'away' },
      { type: 'known-servers', urls: ['wss://node.example.org'] },
      { type: 'key-exchange', x25519PublicKey: 'c'.repeat(64), signature: 'd'.repeat(128), appVersion: '0.4.5' },
      { type: 'device-proof', signature: 'e'.repeat(128) },
      { type: 'group-invite', group: { id: ID, name: 'g', members: [ALICE, BOB], creatorPeerId: ALICE } },
    ];
    for (const envelope of envelopes) {
      const raw = parse(wire(envelope));
      expect(raw.v).toBe(1);
      const { v: _v, ...rest } = raw;
      expect(checkEnvelope(envelope.type, rest, NOW)).toEqual(envelope);
    }
  });
});
