/** Discovery server addresses: validity, normal form and the private-host filter. */

export const MAX_SERVER_URL_LENGTH = 256;

interface ParsedServerUrl {
  scheme: 'ws' | 'wss';
  /** Lower-case host name; IPv6 addresses keep their brackets, IPv4 is canonical. */
  hostname: string;
  /** Host name plus port when the port is not the scheme's default. */
  host: string;
}

/**
 * Reads a server URL by swapping its scheme for http(s), whose default ports
 * (80, 443) are those of ws and wss, so the URL parser drops a default port,
 * lower-cases the host and canonicalises IPv4 and IPv6 literals for us.
 */
function parseServerUrl(url: unknown): ParsedServerUrl | null {
  if (typeof url !== 'string' || url.length > MAX_SERVER_URL_LENGTH) return null;
  const scheme = url.startsWith('wss://') ? 'wss' : url.startsWith('ws://') ? 'ws' : null;
  if (scheme === null) return null;
  let parsed: URL;
  try {
    parsed = new URL((scheme === 'wss' ? 'https' : 'http') + url.slice(scheme.length));
  } catch {
    return null;
  }
  if (parsed.hostname === '') return null;
  return { scheme, hostname: parsed.hostname, host: parsed.host };
}

export function isValidServerUrl(url: unknown): url is string {
  return parseServerUrl(url) !== null;
}

/** Scheme, "://" and host (with a non-default port); null for an invalid URL. */
export function normalizeServerUrl(url: unknown): string | null {
  const parsed = parseServerUrl(url);
  return parsed === null ? null : `${parsed.scheme}://${parsed.host}`;
}

function isPrivateIPv4(host: string): boolean {
  const octets = host.split('.');
  if (octets.length !== 4 || !octets.every((o) => /^\d{1,3}$/.test(o))) return false;
  const [a, b] = octets.map(Number) as [number, number, number, number];
  return (
    a === 10 ||
    a === 127 || // the whole loopback block, not only 127.0.0.1
    a === 0 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 169 && b === 254) // link-local
  );
}

/** Bracketed IPv6 literal as the URL parser prints it, e.g. "[::1]". */
function isPrivateIPv6(hostname: string): boolean {
  if (!hostname.startsWith('[')) return false;
  const address = hostname.slice(1, -1);
  if (address === '::1' || address === '::') return true;
  if (/^f[cd][0-9a-f]{0,2}:/.test(address)) return true; // unique local fc00::/7
  if (/^fe[89ab][0-9a-f]?:/.test(address)) return true; // link-local fe80::/10
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(address);
  if (mapped) {
    const high = parseInt(mapped[1]!, 16);
    const low = parseInt(mapped[2]!, 16);
    return isPrivateIPv4([high >> 8, high & 255, low >> 8, low & 255].join('.'));
  }
  return false;
}

/**
 * Whether a server sits on this machine or the local network. Such servers
 * are never learned from maps or peers: a remote party must not be able to
 * steer our connections to hosts behind the user's router.
 * The prefix rules ("10.", "192.168.", "172.16." to "172.31.") apply to the
 * host text as written, like the literal names.
 */
export function isPrivateServerUrl(url: unknown): boolean {
  const parsed = parseServerUrl(url);
  if (parsed === null) return false;
  const host = parsed.hostname;
  if (host === 'localhost' || host === 'localhost.' || host.endsWith('.localhost')) return true;
  if (host.startsWith('10.') || host.startsWith('192.168.')) return true;
  if (/^172\.(1[6-9]|2\d|3[01])\./.test(host)) return true;
  return isPrivateIPv4(host) || isPrivateIPv6(host);
}

/** The HTTP health address of a server: ws→http, wss→https, plus "/health". */
export function healthUrlFor(serverUrl: string): string {
  if (serverUrl.startsWith('wss://')) return `https://${serverUrl.slice(6)}/health`;
  if (serverUrl.startsWith('ws://')) return `http://${serverUrl.slice(5)}/health`;
  return `${serverUrl}/health`;
}
