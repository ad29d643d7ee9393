/**
 * Records every element brought into view and how (the test DOM lays nothing out and has no
 * `scrollIntoView` of its own); `restore` takes the stand-in away again.
 */
export function recordScrolls() {
  const scrolled: Array<{ el: Element; block: unknown }> = [];
  Object.defineProperty(Element.prototype, 'scrollIntoView', {
    configurable: true,
    value(this: Element, arg?: boolean | ScrollIntoViewOptions) {
      scrolled.push({ el: this, block: typeof arg === 'object' ? arg.block : arg });
    },
  });
  return { scrolled, restore: () => delete (Element.prototype as unknown as Record<string, unknown>).scrollIntoView };
}
