// Colour contrast of what a page shows, checked by axe-core's `color-contrast`
// rule (WCAG AA: 4.5:1 for text, 3:1 for large text) inside the page.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let axeSource = null;

/**
 * The rule's failures on the page as it is drawn now, one line each (the
 * element, its colours and their ratio). axe is evaluated as a script through
 * the test driver, which the pages' content-security policy does not govern.
 */
export async function contrastFailures(page) {
  axeSource ??= await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations'] });
    return result.violations.flatMap((rule) =>
      rule.nodes.map((node) => `${node.target.join(' ')}: ${node.any.map((check) => check.message).join('; ')}`),
    );
  });
  return violations;
}

/** Shows `page` in the system's light or dark scheme and waits until the theme follows it. */
export async function showScheme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, scheme === 'dark');
}
