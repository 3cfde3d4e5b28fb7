// Browser test of the app's pages in Debian's Chromium, against devhost running the real plugin
// with the demo upstreams (scripts/run --build-dir DIR -- node web/e2e/browser.mjs sets
// LUMENO_URL). It opens the config page as Grafana would show it, changes a setting and saves
// it, checks the exact POST body, and checks that the next search runs with the new setting;
// then the search page: the results of a typed text with their links, a newer text aborting
// the call in flight, the keyboard, where a result opens, a slow answer and one that matches
// nothing. Screenshots of every page and state go to build/browser/ (LUMENO_SCREENSHOTS to
// change). The app's own pages (drill-downs, status) are checked by pages.mjs, whose screenshots
// are named pages-*.png.
import assert from 'node:assert/strict';

import { base, deadPort, id, runBrowserTest, shots } from './harness.mjs';

// The Grafana dashboards among the answers of a type-ahead search for "web".
async function grafanaResults(request) {
  const r = await request.post(`${base}/api/plugins/${id}/resources/v2/open-search`, { data: { text: 'web' } });
  if (!r.ok()) {
    return { status: r.status(), dashboards: [] };
  }
  const body = await r.json();
  const list = Array.isArray(body) ? body : (body.dashboards ?? body.results ?? []);
  return { status: r.status(), dashboards: list.filter((d) => d.type === 'dash-db') };
}

await runBrowserTest(async ({ context, page, step }) => {
  const field = (label) => page.getByLabel(new RegExp(`^${label}`));
  const settingsURL = `${base}/api/plugins/${id}/settings`;

  let stored;
  await step('the config page loads with the stored settings', async () => {
    stored = await (await context.request.get(settingsURL)).json();
    await page.goto(`${base}/plugins/${id}`, { waitUntil: 'domcontentloaded' });
    await field('Grafana port').waitFor({ timeout: 20000 });
    assert.equal(await field('Grafana port').inputValue(), stored.jsonData.grafanaPort);
    assert.equal(await field('Analytics server address').inputValue(), stored.jsonData.lumenoURL);
    assert.equal(await field('Analytics server password').inputValue(), 'configured');
    await page.screenshot({ path: `${shots}/config-dark.png`, fullPage: true });
    await page.goto(`${base}/plugins/${id}?theme=light`, { waitUntil: 'domcontentloaded' });
    await field('Grafana port').waitFor();
    await page.screenshot({ path: `${shots}/config-light.png`, fullPage: true });
  });

  const before = await grafanaResults(context.request);
  const port = String(await deadPort());
  await step('a changed setting is saved with Grafana\'s body', async () => {
    assert.ok(before.dashboards.length > 0, `the demo Grafana answers "web" with dashboards (got ${JSON.stringify(before)})`);
    await field('Grafana port').fill(port);
    const posted = page.waitForRequest((r) => r.url() === settingsURL && r.method() === 'POST');
    const reloaded = page.waitForEvent('domcontentloaded');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const body = (await posted).postDataJSON();
    assert.deepEqual(body, {
      enabled: stored.enabled,
      pinned: stored.pinned,
      jsonData: { ...stored.jsonData, grafanaPort: port },
    });
    await reloaded;
    await field('Grafana port').waitFor();
    assert.equal(await field('Grafana port').inputValue(), port);
    assert.equal(await field('Grafana password').inputValue(), 'configured', 'the secrets stay stored');
  });

  await step('the next search runs with the new setting', async () => {
    const after = await grafanaResults(context.request);
    assert.equal(after.dashboards.length, 0, `no Grafana dashboard from a Grafana on a dead port (got ${JSON.stringify(after)})`);
  });

  await step('Save & test restores the port and reports on the upstreams', async () => {
    await field('Grafana port').fill(stored.jsonData.grafanaPort);
    await page.getByRole('button', { name: 'Save & test' }).click();
    await page.getByText(/^(Health check (passed|failed)|Every upstream answers|[0-9]+ of [0-9]+ upstreams failing)$/).waitFor({ timeout: 20000 });
    await page.screenshot({ path: `${shots}/config-tested.png`, fullPage: true });
    const again = await grafanaResults(context.request);
    assert.equal(again.dashboards.length, before.dashboards.length);
  });

  await step('typing "web" shows the results the route answers, with the same links', async () => {
    const r = await context.request.post(`${base}/api/plugins/${id}/resources/v2/open-search`, { data: { text: 'web' } });
    const want = (await r.json()).dashboards.slice(0, 100).map((d) => [
      d.title,
      d.url.replace(`/graph-engine/a/${id}`, `/a/${id}`),
    ]);
    assert.ok(want.length > 0);
    await page.goto(`${base}/a/${id}`, { waitUntil: 'domcontentloaded' });
    const box = page.getByRole('combobox', { name: 'Search dashboards' });
    await box.waitFor({ timeout: 20000 });
    const searches = [];
    page.on('request', (req) => req.url().endsWith('/v2/open-search') && searches.push(req.postDataJSON()));
    await box.pressSequentially('web', { delay: 30 });
    const options = page.getByRole('listbox', { name: 'Results' }).getByRole('option');
    await options.first().waitFor();
    const got = await options.evaluateAll((els) =>
      els.map((el) => {
        const a = el.querySelector('a');
        return [a.textContent, a.getAttribute('href')];
      })
    );
    assert.deepEqual(got, want);
    assert.deepEqual(searches, [{ text: 'web' }], 'one call for one typed word');
    assert.equal(new URL(page.url()).searchParams.get('q'), 'web');
    await page.screenshot({ path: `${shots}/search.png`, fullPage: true });
    await page.goto(`${base}/a/${id}?q=web&theme=light`, { waitUntil: 'domcontentloaded' });
    await options.first().waitFor({ timeout: 20000 });
    await page.screenshot({ path: `${shots}/search-light.png`, fullPage: true });
  });

  await step('a newer text aborts the call in flight', async () => {
    await page.goto(`${base}/a/${id}`, { waitUntil: 'domcontentloaded' });
    const box = page.getByRole('combobox', { name: 'Search dashboards' });
    await box.waitFor({ timeout: 20000 });
    // The answer for "we" is held back until the page gives up on it.
    let held;
    await page.route('**/resources/v2/open-search', async (route) => {
      if (route.request().postDataJSON().text === 'we') {
        held = route;
        return;
      }
      await route.continue();
    });
    const aborted = page.waitForEvent('requestfailed', (r) => r.url().endsWith('/v2/open-search'));
    await box.pressSequentially('we');
    await page.waitForRequest((r) => r.url().endsWith('/v2/open-search'));
    await box.press('b');
    const failed = await aborted;
    assert.equal(failed.postDataJSON().text, 'we');
    assert.match(failed.failure().errorText, /ABORTED/);
    await page.getByRole('option').first().waitFor();
    await page.unroute('**/resources/v2/open-search');
    await held?.abort().catch(() => {});
  });

  await step('Down and Enter open the first result, a page of the app', async () => {
    const first = await page.getByRole('option').first().locator('a').getAttribute('href');
    assert.ok(first.startsWith(`/a/${id}/`), `the first result for "web" is a page of the app (${first})`);
    await page.getByRole('combobox', { name: 'Search dashboards' }).press('ArrowDown');
    await page.getByRole('combobox', { name: 'Search dashboards' }).press('Enter');
    await page.waitForURL((u) => u.pathname + u.search === first);
  });

  await step('a Grafana dashboard among the results opens its Grafana path', async () => {
    await page.goto(`${base}/a/${id}?q=web`, { waitUntil: 'domcontentloaded' });
    const dashboard = page.getByRole('option').filter({ hasText: 'Dashboard' }).first();
    await dashboard.waitFor({ timeout: 20000 });
    const href = await dashboard.locator('a').getAttribute('href');
    assert.ok(href.startsWith('/d/'), href);
    await dashboard.locator('a').click();
    await page.waitForURL((u) => u.pathname + u.search === href);
    await page.getByText(href).waitFor();
  });

  await step('a slow answer shows the spinner, then a text nothing matches says so', async () => {
    await page.goto(`${base}/a/${id}`, { waitUntil: 'domcontentloaded' });
    const box = page.getByRole('combobox', { name: 'Search dashboards' });
    await box.waitFor({ timeout: 20000 });
    // The backend's answer, held back past the spinner's 300 ms.
    await page.route('**/resources/v2/open-search', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue();
    });
    await box.fill('zzqx-nothing');
    await page.getByText('Searching…').waitFor({ timeout: 5000 });
    await page.screenshot({ path: `${shots}/search-slow.png`, fullPage: true });
    await page.getByText('No dashboards match').waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('option').count(), 0);
    await page.screenshot({ path: `${shots}/search-none.png`, fullPage: true });
    await page.unroute('**/resources/v2/open-search');
  });
}, { ownShots: /^(?!pages-).*\.png$/ });
