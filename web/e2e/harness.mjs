// What the browser tests share: devhost's address (LUMENO_URL, set by scripts/run --build-dir
// DIR -- CMD), the screenshot folder (build/browser/, LUMENO_SCREENSHOTS to change), Debian's
// Chromium through playwright-core, named steps that print "ok"/"FAIL" with their time, and the
// closing count. A failing step stops its test with a screenshot of the page as it failed.
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const base = process.env.LUMENO_URL;
if (!base) {
  console.error('browser test: LUMENO_URL (devhost\'s address) is not set; run it through scripts/run --build-dir DIR --');
  process.exit(2);
}
export const id = 'ostrand-lumenodeck-app';
export const shots = resolve(
  process.env.LUMENO_SCREENSHOTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/browser')
);
mkdirSync(shots, { recursive: true });

// A loopback port nothing listens on.
export function deadPort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Runs body({ browser, context, page, step, openContext }) in a fresh Chromium, then prints the
// count and exits: 0 when every step passed and no page threw, 1 otherwise. openContext() gives
// another { context, page } (its own cookies and connections; close the context when done);
// a failing step's screenshot, named `failureShot`, is of the page opened last and still open.
// The screenshots whose names `ownShots` matches are this test's: those an earlier run left
// go first, so the folder holds this run's only; the other tests' stay.
export async function runBrowserTest(body, { failureShot = 'failure.png', ownShots = /\.png$/ } = {}) {
  for (const f of readdirSync(shots).filter((f) => ownShots.test(f))) {
    rmSync(resolve(shots, f));
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const results = [];
  let failed = false;
  try {
    const pageErrors = [];
    const open = [];
    const openContext = async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
      const page = await context.newPage();
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      open.push(page);
      context.on('close', () => open.splice(open.indexOf(page), 1));
      return { context, page };
    };
    const { context, page } = await openContext();
    const step = async (name, fn) => {
      const t0 = Date.now();
      try {
        await fn();
        results.push({ name, ok: true });
        console.log(`ok   ${name} (${Date.now() - t0} ms)`);
      } catch (e) {
        results.push({ name, ok: false });
        console.log(`FAIL ${name}: ${e.stack ?? e}`);
        await open.at(-1)?.screenshot({ path: `${shots}/${failureShot}`, fullPage: true }).catch(() => {});
        throw e;
      }
    };
    await body({ browser, context, page, step, openContext });
    if (pageErrors.length > 0) {
      console.log(`FAIL script errors on the pages: ${pageErrors.join('; ')}`);
      failed = true;
    }
  } catch (e) {
    if (results.every((r) => r.ok)) {
      console.log(`FAIL ${e.stack ?? e}`);
    }
    failed = true;
  } finally {
    await browser.close();
  }
  const passed = results.filter((r) => r.ok).length;
  console.log(`browser test: screenshots in ${shots}`);
  console.log(`${passed} passed, ${results.length - passed + (failed && passed === results.length ? 1 : 0)} failed`);
  process.exit(failed ? 1 : 0);
}
