import { STORAGE_KEYS } from './storageKeys';
import { readStored } from './storage';

export type LogCategory =
  | 'crypto'
  | 'webrtc'
  | 'cr-sync'
  | 'tofu'
  | 'db'
  | 'file'
  | 'auth'
  | 'discovery'
  | 'dev'
  | 'app';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

const LEVEL_RANK: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };

/** Rank below which nothing is written; an unknown stored level silences everything. */
let thresholdRank: number | undefined;

function readThresholdRank(): number {
  const stored = readStored(STORAGE_KEYS.logLevel) ?? 'debug';
  return Object.hasOwn(LEVEL_RANK, stored) ? LEVEL_RANK[stored as LogLevel] : Infinity;
}

/** The threshold is read once per page load; tests reset it between cases. */
export function resetLogThreshold(): void {
  thresholdRank = undefined;
}

function enabled(level: LogLevel): boolean {
  thresholdRank ??= readThresholdRank();
  return LEVEL_RANK[level] >= thresholdRank;
}

export interface CategoryLogger {
  debug(...values: unknown[]): void;
  info(...values: unknown[]): void;
  warn(...values: unknown[]): void;
  error(...values: unknown[]): void;
}

function categoryLogger(category: LogCategory): CategoryLogger {
  const tag = `[${category}]`;
  return {
    debug: (...values) => enabled('debug') && console.debug(tag, ...values),
    info: (...values) => enabled('info') && console.log(tag, ...values),
    warn: (...values) => enabled('warn') && console.warn(tag, ...values),
    error: (...values) => enabled('error') && console.error(tag, ...values),
  };
}

export const log: Record<LogCategory, CategoryLogger> = {
  crypto: categoryLogger('crypto'),
  webrtc: categoryLogger('webrtc'),
  'cr-sync': categoryLogger('cr-sync'),
  tofu: categoryLogger('tofu'),
  db: categoryLogger('db'),
  file: categoryLogger('file'),
  auth: categoryLogger('auth'),
  discovery: categoryLogger('discovery'),
  dev: categoryLogger('dev'),
  app: categoryLogger('app'),
};

/** How log lines name a peer: the first 8 characters of its id and "...". */
export function peerTag(peerId: string): string {
  return `${peerId.slice(0, 8)}...`;
}
