import type { SignalPayload } from './discoveryTypes';

type Fields = Record<string, unknown>;

function isRecord(value: unknown): value is Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isNullOr<T>(value: unknown, check: (v: unknown) => v is T): boolean {
  return value === null || check(value);
}

const isString = (v: unknown): v is string => typeof v === 'string';
const isInteger = (v: unknown): v is number => Number.isInteger(v);

/** A registered device id: 1 to 64 letters, digits, '-' or '_'. */
export const DEVICE_ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

const isTag = (v: unknown): boolean => v === undefined || (isString(v) && DEVICE_ID_PATTERN.test(v));

/**
 * Checks a relayed signalling object. `sdpMid` and `sdpMLineIndex` must be
 * present (null is fine): a candidate without them cannot be applied.
 */
export function isValidSignalPayload(value: unknown): value is SignalPayload {
  if (!isRecord(value)) return false;
  // The optional own-device tag: absent, or a device id.
  if (!isTag(value.fromDevice) || !isTag(value.toDevice)) return false;
  switch (value.type) {
    case 'offer':
    case 'answer':
      return isString(value.sdp);
    case 'ice-candidate':
      return (
        isString(value.candidate) &&
        'sdpMid' in value &&
        isNullOr(value.sdpMid, isString) &&
        'sdpMLineIndex' in value &&
        isNullOr(value.sdpMLineIndex, isInteger)
      );
    default:
      return false;
  }
}
