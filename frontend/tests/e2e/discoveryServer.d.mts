/** Types of discoveryServer.mjs for the TypeScript integration tests. */
export declare const discoveryBinary: string;
export declare const discoveryBinaryExists: boolean;
export declare function sleep(ms: number): Promise<void>;
export declare function waitUntil(
  description: string,
  condition: () => boolean | Promise<boolean>,
  timeoutMs?: number,
): Promise<void>;
export declare function freePort(): Promise<number>;
export declare function getHealth(port: number): Promise<{ nodes?: number; peers?: number }>;

export interface DiscoveryServerOptions {
  /** The server's heartbeat ping period. */
  pingIntervalMs?: number;
  /** debug, info, warn (the default), error or off. */
  logLevel?: string;
  /** The URL the server names itself by on the network map, from its port. */
  publicUrl?: (port: number) => string;
  /** The server's position on the map. */
  geo?: { lat: number; lng: number };
}

export declare class DiscoveryServer {
  /** `port` null or left out: the first start picks a free one. */
  constructor(port?: number | null, options?: DiscoveryServerOptions);
  /** The server's port (a picked one is known once `start` resolved). */
  readonly port: number;
  readonly options: DiscoveryServerOptions;
  readonly url: string;
  readonly output: string;
  start(): Promise<void>;
  stop(): Promise<void>;
  kill(): Promise<void>;
}

export declare function discoveryServer(port?: number | null, options?: DiscoveryServerOptions): DiscoveryServer;
