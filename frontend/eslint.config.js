import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';
import importBoundaries from './eslint/importBoundaries.js';

// Test helpers outside testing/ folders: the screens' render helpers and a fake beside the group screens.
const TEST_CODE = ['src/**/*.test.{ts,tsx}', 'src/**/testing/**/*.{ts,tsx}', 'src/ui/testing.tsx', 'src/ui/groups/fakeGroupApi.ts'];

export default defineConfig(
  { ignores: ['dist/', 'node_modules/', 'tests/', 'eslint/fixtures/'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, tseslint.configs.recommendedTypeChecked, reactHooks.configs.flat.recommended],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // Props and dependency interfaces declare their callbacks in method form
      // (`onSend(text: string): void`) and are destructured everywhere; none of them uses `this`.
      '@typescript-eslint/unbound-method': 'off',
      // The latest-value ref (`ref.current = onChange` during render, read by a listener made
      // once) is how screens hand fresh callbacks to long-lived listeners; this rule forbids it.
      'react-hooks/refs': 'off',
      // The same convention as the type check (noUnusedParameters): a leading _ marks a
      // parameter kept for its position.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'react-hooks/exhaustive-deps': 'error',
      // Handlers and services keep the promise form of the interface they implement even when
      // one finishes at once; `async` also turns a throw into a rejection, which callers rely on.
      '@typescript-eslint/require-await': 'off',
      // React ignores what an event handler returns; the async handlers catch their own failures.
      '@typescript-eslint/no-misused-promises': ['error', { checksVoidReturn: { attributes: false } }],
      // A variable that a closure made earlier reads cannot be declared const at its one assignment.
      'prefer-const': ['error', { ignoreReadBeforeAssign: true }],
    },
  },
  {
    files: TEST_CODE,
    rules: {
      // Fakes of the command wrapper reject with the core's error text, a plain string, as
      // the real wrapper does.
      '@typescript-eslint/only-throw-error': 'off',
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      // Tests hand promise-returning fakes to void callbacks on purpose, to hold and release them.
      '@typescript-eslint/no-misused-promises': 'off',
      // React 19 types every act() as a promise; a synchronous act (advancing fake timers) is done
      // when it returns.
      '@typescript-eslint/no-floating-promises': [
        'error',
        { allowForKnownSafeCalls: [{ from: 'package', name: 'act', package: 'react' }] },
      ],
      // Fixtures narrow literals by assertion in parameter defaults
      // (`{ permission = 'granted' as NotificationPermission } = {}`), which this rule takes for
      // needless: its fix breaks the type check there.
      '@typescript-eslint/no-unnecessary-type-assertion': 'off',
    },
  },
  {
    // The boundary check reads paths only; its test lints fixtures outside src/ with it.
    files: ['**/*.{ts,tsx}'],
    languageOptions: { parser: tseslint.parser },
    plugins: { quorvane: importBoundaries },
    rules: { 'quorvane/import-boundaries': 'error' },
  },
  {
    files: ['eslint/**/*.js', 'eslint.config.js'],
    extends: [js.configs.recommended],
  },
);
