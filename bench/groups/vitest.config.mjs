// Runs the group benchmarks with the front end's vitest:
//   cd frontend && npx vitest bench --run --config ../bench/groups/vitest.config.mjs
// (no import of vitest here: this folder has no node_modules of its own)
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

export default {
  root: here,
  test: {
    environment: 'node',
    globals: true,
    benchmark: { include: ['*.bench.ts'] },
  },
};
