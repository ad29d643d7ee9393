/**
 * Small line icons drawn with SVG, so that no icon depends on an emoji or symbol font. Each
 * is one element painted in the text colour through a mask: a message row carries four of
 * them, and an inline SVG with its path would cost two elements and a dozen attributes each.
 */
const PATHS = {
  plus: 'M8 3v10M3 8h10',
  collapse: 'M10 3L5 8l5 5',
  expand: 'M6 3l5 5-5 5',
  copy: 'M5.5 5.5h7v7h-7zM3.5 10.5v-7h7',
  check: 'M3 8.5l3 3 7-7',
  close: 'M4 4l8 8M12 4l-8 8',
  search: 'M7 2.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9zM10.3 10.3L14 14',
  clear: 'M3 4.5h10M6.5 4.5v-2h3v2M4.5 4.5l.7 9h5.6l.7-9',
  trash: 'M3 4.5h10M6.5 4.5v-2h3v2M4.5 4.5l.7 9h5.6l.7-9M7 7v4M9 7v4',
  reply: 'M6.5 4L3 7.5 6.5 11M3.5 7.5H10a3 3 0 0 1 3 3V13',
  edit: 'M10.5 2.5l3 3-7.5 7.5H3v-3zM9 4l3 3',
  smile: 'M8 2a6 6 0 1 0 0 12A6 6 0 1 0 8 2zM5.5 9.5c1.4 1.6 3.6 1.6 5 0M6 6.5v.5M10 6.5v.5',
  send: 'M2.5 8h9M8 4l4 4-4 4',
  lock: 'M4.5 7.5h7v5.5h-7zM6 7.5V5.5a2 2 0 0 1 4 0v2',
  attach: 'M10.5 5L6 9.5a1.4 1.4 0 0 0 2 2l5-5a2.8 2.8 0 0 0-4-4l-5 5a4.2 4.2 0 0 0 6 6l4-4',
  folder: 'M2.5 4.5h4l1.5 1.5h5.5v6.5h-11z',
} as const;

export type IconName = keyof typeof PATHS;

const DEFAULT_SIZE = 16;

function maskUrl(path: string): string {
  const svg =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16' fill='none' stroke='black' stroke-width='1.5' " +
    `stroke-linecap='round' stroke-linejoin='round'><path d='${path}'/></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

/** The icons' style sheet, written once from PATHS, so the shapes have one source. */
function installIconStyles(): void {
  if (typeof document === 'undefined' || document.querySelector('style[data-icons]')) return;
  const style = document.createElement('style');
  style.dataset.icons = '';
  const base =
    `.icon{display:block;flex:none;width:${DEFAULT_SIZE}px;height:${DEFAULT_SIZE}px;background-color:currentColor;` +
    '-webkit-mask:var(--icon) center/100% 100% no-repeat;mask:var(--icon) center/100% 100% no-repeat}';
  const shapes = Object.entries(PATHS).map(([name, path]) => `.icon-${name}{--icon:${maskUrl(path)}}`);
  style.textContent = [base, ...shapes].join('\n');
  document.head.append(style);
}
installIconStyles();

export function Icon({ name, size = DEFAULT_SIZE }: { name: IconName; size?: number }) {
  return (
    <span
      className={`icon icon-${name}`}
      style={size === DEFAULT_SIZE ? undefined : { width: size, height: size }}
      aria-hidden="true"
    />
  );
}
