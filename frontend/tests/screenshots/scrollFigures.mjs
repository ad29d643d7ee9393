// Figures for a long sealed conversation (not part of the test run): rows
// drawn, frame times while scrolling 10 000 sealed messages from the bottom
// to the top and back, bodies opened, and bodies opened again by a read
// receipt. Uses the screenshot fixture page (network=long) in Debian's
// Chromium.
//
//   node tests/screenshots/scrollFigures.mjs   (from frontend/)
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumBinary, serveFixture } from './fixtureServer.mjs';

const fixture = await serveFixture();
const browser = await chromium.launch({ executablePath: chromiumBinary });

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(fixture.url(`theme=dark&network=long`));
  // Click to the first frame with rows drawn, timed in the page.
  const openMs = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        document.querySelector('[data-testid="peer"] button').click();
        const check = () => {
          if (document.querySelector('[data-testid="message"]')) resolve(performance.now() - start);
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
  );
  // Let idle-time opening finish.
  await page.waitForFunction(() => window.__fixture.decryptCalls() >= 10_000, null, { timeout: 120_000 });
  const rowsAtBottom = await page.locator('[data-testid="message"]').count();

  const run = await page.evaluate(async () => {
    const list = document.querySelector('[data-testid="message-list"]');
    const frames = [];
    const drawn = [];
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    let last = performance.now();
    const step = async (top) => {
      list.scrollTop = top;
      await frame();
      const now = performance.now();
      frames.push(now - last);
      last = now;
      drawn.push(list.querySelectorAll('[data-testid="message"]').length);
    };
    for (let top = list.scrollTop; top > 0; top -= 600) await step(top);
    await step(0);
    await frame();
    const topText = list.querySelector('[data-testid="message-body"]').textContent;
    for (let top = 0; top < list.scrollHeight; top += 600) await step(top);
    await step(list.scrollHeight);
    return { frames, drawn, topText };
  });

  const before = await page.evaluate(() => window.__fixture.decryptCalls());
  await page.evaluate(() => {
    const f = window.__fixture;
    f.store.markRead(f.ownIds());
  });
  await page.waitForTimeout(500);
  const after = await page.evaluate(() => window.__fixture.decryptCalls());

  console.log(`open conversation (click to first frame with rows): ${openMs.toFixed(0)} ms`);
  console.log(`rows drawn at the bottom: ${rowsAtBottom}; while scrolling: max ${Math.max(...run.drawn)}`);
  console.log(`frames while scrolling (${run.frames.length}): p50 ${percentile(run.frames, 50).toFixed(1)} ms, p99 ${percentile(run.frames, 99).toFixed(1)} ms, max ${Math.max(...run.frames).toFixed(1)} ms`);
  console.log(`top reached: ${run.topText.slice(0, 40)}`);
  console.log(`bodies opened: ${before}; opened again after a receipt for every own message: ${after - before}`);
} finally {
  await browser.close();
  await fixture.close();
}
