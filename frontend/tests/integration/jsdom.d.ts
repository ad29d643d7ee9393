// The slice of jsdom these tests use; the package ships no type declarations.
declare module 'jsdom' {
  export class JSDOM {
    constructor(html?: string, options?: { url?: string });
    readonly window: { WebSocket: typeof WebSocket; close(): void };
  }
}
