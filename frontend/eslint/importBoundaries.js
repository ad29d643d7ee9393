import path from 'node:path';

/**
 * The front end's import direction, checked on every relative import:
 *
 *   ui → domain modules → messaging → net → services
 *
 * A layer is the first folder under `src/` (the nearest ancestor folder named
 * `src`); files directly in `src/` (main.tsx) are the app's entry. A layer may
 * import itself and the layers listed for it below; `ui` skips `net` on
 * purpose: what a screen needs from the network comes through a domain module
 * or `messaging`. Domain modules are one layer and may use each other.
 *
 * Type-only imports count like any other: a screen that names a `net` type
 * still breaks when `net` changes, which is what the direction is meant to stop.
 *
 * Test code (a `*.test.*` file or anything in a `testing/` folder) belongs to
 * its layer, may also import any layer below it (a screen test may build a
 * fake socket from `net/testing`), and may use the shared test support in
 * `src/testing/`. Nothing else imports test code.
 */

const DOMAIN_MODULES = ['trust', 'groups', 'sync', 'transfer', 'calls'];

/** Layer of a folder, from the top: a lower rank sits below a higher one. */
const RANKS = { app: 5, ui: 4, domain: 3, messaging: 2, net: 1, services: 0 };

/** What each layer's own code may import, besides itself. */
const MAY_IMPORT = {
  app: ['ui', 'domain', 'messaging', 'net', 'services'],
  ui: ['domain', 'messaging', 'services'],
  domain: ['messaging', 'net', 'services'],
  messaging: ['net', 'services'],
  net: ['services'],
  services: [],
};

/** `src/testing/`: fakes and wired sessions that tests of any layer share. */
const SHARED_TEST_SUPPORT = 'testing';
const SHARED_TEST_SUPPORT_MAY_IMPORT = ['domain', 'messaging', 'net', 'services'];

const FOLDERS = [...DOMAIN_MODULES, 'ui', 'messaging', 'net', 'services', SHARED_TEST_SUPPORT];

/** Where a file sits: its `src/` root, top-level folder and layer; null outside any `src/`. */
function locate(file) {
  const parts = path.resolve(file).split(path.sep);
  const srcIndex = parts.lastIndexOf('src');
  if (srcIndex < 0) return null;
  const inside = parts.slice(srcIndex + 1);
  // `../trust` names the folder (its index file); `./main` is a file in src/ itself.
  const top = inside.length > 1 || FOLDERS.includes(inside[0]) ? inside[0] : null;
  const isTest = /\.test(\.[cm]?[jt]sx?)?$/.test(inside.at(-1) ?? '') || inside.slice(0, -1).includes('testing');
  let layer;
  if (top === null) layer = 'app';
  else if (top === SHARED_TEST_SUPPORT) layer = SHARED_TEST_SUPPORT;
  else if (DOMAIN_MODULES.includes(top)) layer = 'domain';
  else if (top in RANKS && top !== 'domain' && top !== 'app') layer = top;
  else layer = null;
  return { root: parts.slice(0, srcIndex + 1).join(path.sep), folder: top ?? '', layer, isTest };
}

function describeLayer(where) {
  if (where.layer === 'domain') return `${where.folder} (a domain module)`;
  if (where.layer === 'app') return 'the app entry';
  return where.folder;
}

/** Null when `from` may import `to`, else why not. */
function whyForbidden(from, to) {
  if (to.isTest && !from.isTest) return 'test-only';
  if (from.layer === to.layer) return null;
  if (to.layer === 'app') return 'app';
  if (from.layer === SHARED_TEST_SUPPORT) {
    return SHARED_TEST_SUPPORT_MAY_IMPORT.includes(to.layer) ? null : 'direction';
  }
  if (to.layer === SHARED_TEST_SUPPORT) return from.isTest ? null : 'test-only';
  if (MAY_IMPORT[from.layer].includes(to.layer)) return null;
  if (from.isTest && RANKS[to.layer] < RANKS[from.layer]) return null;
  return 'direction';
}

const rule = {
  meta: {
    type: 'problem',
    docs: { description: 'Keeps imports flowing ui → domain modules → messaging → net → services.' },
    schema: [],
    messages: {
      direction:
        '{{from}} may not import {{to}} ("{{source}}"): imports flow ui → domain modules (trust, groups, sync, transfer, calls) → messaging → net → services, and ui never imports net. {{hint}}',
      testOnly: '"{{source}}" is test code: only tests and testing/ folders may import it.',
      app: '"{{source}}" is the app entry: nothing imports it.',
      noLayer:
        'src/{{folder}} is in no layer: add it to the layer table in eslint/importBoundaries.js before importing across it.',
    },
  },
  create(context) {
    const from = locate(context.filename);
    if (!from) return {};

    function check(node, sourceNode) {
      const source = sourceNode?.type === 'Literal' ? sourceNode.value : null;
      if (typeof source !== 'string' || !source.startsWith('.')) return;
      const to = locate(path.resolve(path.dirname(context.filename), source));
      if (!to || to.root !== from.root) return;
      for (const where of [from, to]) {
        if (where.layer === null) {
          context.report({ node, messageId: 'noLayer', data: { folder: where.folder } });
          return;
        }
      }
      const why = whyForbidden(from, to);
      if (why === null) return;
      if (why === 'test-only') context.report({ node, messageId: 'testOnly', data: { source } });
      else if (why === 'app') context.report({ node, messageId: 'app', data: { source } });
      else {
        const hint =
          from.layer === 'ui' && to.layer === 'net'
            ? 'Take it from a domain module or messaging (a re-export), or from services if it is platform-free.'
            : 'Move the shared piece down, or pass it in from above.';
        context.report({
          node,
          messageId: 'direction',
          data: { from: describeLayer(from), to: describeLayer(to), source, hint },
        });
      }
    }

    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
    };
  },
};

export default { meta: { name: 'quorvane-import-boundaries' }, rules: { 'import-boundaries': rule } };
