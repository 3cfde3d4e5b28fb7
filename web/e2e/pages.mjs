// Browser test of the app's own pages in Debian's Chromium, against devhost running the real
// plugin with the demo upstreams (scripts/run --build-dir DIR -- node web/e2e/pages.mjs):
//   - each details page opened straight from its address lists the dashboards POST /v2/search
//     answers for its values, with the same links; the "All ..." pages are the app's, not its
//     "page does not exist";
//   - a service's "Service Details" result on the search page opens that drill-down inside the
//     app, listing the same dashboards;
//   - the status page shows the version, the health check and the three upstreams answering;
//   - with Grafana's port pointing where nothing listens, the status page and the settings
//     page's Save & test name Grafana as failing (a devhost of its own, so the shared one keeps
//     its settings);
//   - a Viewer gets 403 from GET /v2/diagnostics and sees its text on the status page (a devhost
//     of its own with --role Viewer).
// The extra devhosts need LUMENO_DEVHOST, LUMENO_PLUGIN and LUMENO_SETTINGS (scripts/run sets
// them). Screenshots go to build/browser/ as pages-*.png.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { base, deadPort, id, runBrowserTest, shots } from './harness.mjs';

const app = `/a/${id}`;
const resources = `/api/plugins/${id}/resources`;

// Another devhost with the demo settings, changed by `edit`, and `args`; stop() ends it. Its
// callers close their connections first (a closed browser context, "Connection: close"): devhost
// waits for open keep-alive connections before it exits.
async function startDevhost(edit, args = []) {
  const { LUMENO_DEVHOST: devhost, LUMENO_PLUGIN: plugin, LUMENO_SETTINGS: settingsFile } = process.env;
  assert.ok(devhost && plugin && settingsFile, 'LUMENO_DEVHOST, LUMENO_PLUGIN and LUMENO_SETTINGS are set (scripts/run sets them)');
  const dir = mkdtempSync(join(tmpdir(), 'lumeno-pages-'));
  const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
  edit(settings);
  writeFileSync(join(dir, 'settings.json'), JSON.stringify(settings));
  const port = await deadPort();
  const child = spawn(devhost, ['--plugin', plugin, '--port', String(port), '--settings', join(dir, 'settings.json'), ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((ok) => child.once('exit', ok));
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) {
      break;
    }
    const ready = fetch(`${url}${resources}/version`, { headers: { Connection: 'close' } });
    if (await ready.then((r) => r.ok, () => false)) {
      return { url, stop };
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
  await stop();
  throw new Error(`devhost on ${url} did not start:\n${log}`);
}

// The status page's upstream rows, as [name, address, state, status, error, ms].
async function upstreamRows(page) {
  const table = page.getByRole('table', { name: 'Upstream checks' });
  await table.waitFor({ timeout: 20000 });
  return table.locator('tbody tr').evaluateAll((rows) =>
    rows.map((r) => Array.from(r.querySelectorAll('th, td'), (c) => c.textContent))
  );
}

// [name, title, address, the search it stands for, the page above it]
const drillDowns = [
  [
    'service',
    'Service Details',
    `${app}/all-services/service/drilldown?var-service=webshop`,
    { type: 'service', labels: ['webshop'] },
    ['All Services', `${app}/all-services`],
  ],
  [
    'location',
    'Location Details',
    `${app}/all-locations/location/drilldown?var-location=Berlin`,
    { type: 'location', labels: ['Berlin'] },
    ['All Locations', `${app}/all-locations`],
  ],
  [
    'monitoring-point',
    'Monitoring Point Details',
    `${app}/all-monitoring-points/monitoring-point/drilldown?var-monitoring_point=mp-1`,
    { type: 'monitoring_point', labels: ['mp-1'] },
    ['All Monitoring Points', `${app}/all-monitoring-points`],
  ],
  [
    'protocol',
    'Protocol Details',
    `${app}/all-protocols/protocol/drilldown?var-transport=TCP&var-protocol=HTTPS`,
    { type: 'protocol', labels: [{ transport: 'TCP', protocol: 'HTTPS' }] },
    ['All Protocols', `${app}/all-protocols`],
  ],
  ['endpoint', 'Endpoint Details', `${app}/endpoint?var-endpoint=10.0.0.1`, { type: 'ip', labels: ['10.0.0.1'] }],
];

await runBrowserTest(
  async ({ context, page, step, openContext }) => {
    for (const [name, title, route, body, parent] of drillDowns) {
      await step(`the ${name} details page lists the dashboards the search route answers`, async () => {
        const r = await context.request.post(`${base}${resources}/v2/search`, { data: { ...body, dashboardUIDs: ['all'] } });
        assert.equal(r.status(), 200);
        const want = (await r.json()).filter((d) => d.type === 'dash-db').map((d) => [d.title, d.url]);
        if (name === 'service') {
          assert.ok(want.length > 0, 'the demo Grafana has dashboards for services');
        }
        await page.goto(`${base}${route}`, { waitUntil: 'domcontentloaded' });
        let got = [];
        if (want.length > 0) {
          const list = page.getByRole('list', { name: 'Dashboards' });
          await list.waitFor({ timeout: 20000 });
          got = await list.getByRole('link').evaluateAll((links) => links.map((a) => [a.textContent, a.getAttribute('href')]));
        } else {
          await page.getByText('No Grafana dashboard is made for these values.').waitFor({ timeout: 20000 });
        }
        assert.deepEqual(got, want);
        await page.getByRole('heading', { name: title }).waitFor();
        await page.screenshot({ path: `${shots}/pages-drilldown-${name}.png`, fullPage: true });
        if (parent) {
          await page.getByRole('link', { name: parent[0] }).click();
          await page.waitForURL(`${base}${parent[1]}`);
        }
      });
    }

    await step("from the search, a service's Service Details result lands on its drill-down", async () => {
      const route = `${app}/all-services/service/drilldown?var-service=webshop`;
      const r = await context.request.post(`${base}${resources}/v2/search`, {
        data: { type: 'service', labels: ['webshop'], dashboardUIDs: ['all'] },
      });
      const want = (await r.json()).filter((d) => d.type === 'dash-db').map((d) => [d.title, d.url]);
      assert.ok(want.length > 0, 'the demo Grafana has dashboards for webshop');
      await page.goto(`${base}${app}`, { waitUntil: 'domcontentloaded' });
      const box = page.getByRole('combobox', { name: 'Search dashboards' });
      await box.waitFor({ timeout: 20000 });
      await box.pressSequentially('webshop', { delay: 30 });
      const result = page
        .getByRole('listbox', { name: 'Results' })
        .getByRole('option')
        .filter({ has: page.getByRole('link', { name: 'Service Details', exact: true }) });
      await result.waitFor({ timeout: 20000 });
      const link = result.getByRole('link', { name: 'Service Details', exact: true });
      assert.equal(await link.getAttribute('href'), route);
      // The app's router opens it: the page is not loaded again.
      await page.evaluate(() => (window.lumenoSamePage = true));
      await link.click();
      await page.waitForURL(`${base}${route}`);
      await page.getByRole('heading', { name: 'Service Details' }).waitFor({ timeout: 20000 });
      const list = page.getByRole('list', { name: 'Dashboards' });
      await list.waitFor({ timeout: 20000 });
      const got = await list.getByRole('link').evaluateAll((links) => links.map((a) => [a.textContent, a.getAttribute('href')]));
      assert.deepEqual(got, want);
      assert.equal(await page.evaluate(() => window.lumenoSamePage), true, 'opened in the app, without a page load');
      await page.screenshot({ path: `${shots}/pages-search-to-drilldown.png`, fullPage: true });
    });

    await step('the "All ..." pages are routes of the app', async () => {
      const pages = [
        ['all-services', 'All Services'],
        ['all-locations', 'All Locations'],
        ['all-monitoring-points', 'All Monitoring Points'],
        ['all-protocols', 'All Protocols'],
      ];
      for (const [route, title] of pages) {
        await page.goto(`${base}${app}/${route}`, { waitUntil: 'domcontentloaded' });
        // The frame titles the page from plugin.json once the app's route has rendered.
        await page.getByRole('heading', { name: title }).waitFor({ timeout: 20000 });
        assert.equal(await page.getByText('This page does not exist').count(), 0, `${route} is a page of the app`);
      }
      await page.screenshot({ path: `${shots}/pages-all-protocols.png`, fullPage: true });
    });

    await step('the status page shows the version, the health check and three upstreams answering', async () => {
      const version = await (await context.request.get(`${base}${resources}/version`)).json();
      await page.goto(`${base}${app}/status`, { waitUntil: 'domcontentloaded' });
      const rows = await upstreamRows(page);
      assert.deepEqual(
        rows.map((r) => [r[0], r[2]]),
        [
          ['grafana', 'ok'],
          ['lumeno', 'ok'],
          ['influxdb', 'ok'],
        ]
      );
      assert.match(await page.getByRole('region', { name: 'Version' }).innerText(), new RegExp(`${id} ${version.version}`));
      assert.match(await page.getByRole('region', { name: 'Health check' }).innerText(), /OK/);
      await page.screenshot({ path: `${shots}/pages-status.png`, fullPage: true });
      await page.goto(`${base}${app}/status?theme=light`, { waitUntil: 'domcontentloaded' });
      await upstreamRows(page);
      await page.screenshot({ path: `${shots}/pages-status-light.png`, fullPage: true });
    });

    await step('with Grafana not answering, the status page and Save & test name it failing', async () => {
      const dead = String(await deadPort());
      const other = await startDevhost((s) => (s.jsonData.grafanaPort = dead));
      const { context: browsing, page } = await openContext();
      try {
        await page.goto(`${other.url}${app}/status`, { waitUntil: 'domcontentloaded' });
        const rows = await upstreamRows(page);
        const grafana = rows.find((r) => r[0] === 'grafana');
        assert.deepEqual(grafana.slice(1, 4), [`http://127.0.0.1:${dead}`, 'failing', 'no answer']);
        assert.match(grafana[4], /refused/);
        assert.deepEqual(rows.filter((r) => r[0] !== 'grafana').map((r) => r[2]), ['ok', 'ok']);
        await page.screenshot({ path: `${shots}/pages-status-failing.png`, fullPage: true });

        await page.goto(`${other.url}/plugins/${id}`, { waitUntil: 'domcontentloaded' });
        await page.getByRole('button', { name: 'Save & test' }).click();
        const verdict = page.getByText('1 of 3 upstreams failing');
        await verdict.waitFor({ timeout: 20000 });
        const line = page.getByRole('list', { name: 'Upstreams' }).getByRole('listitem').filter({ hasText: 'grafana' });
        assert.match(await line.innerText(), /failing/);
        await page.screenshot({ path: `${shots}/pages-config-failing.png`, fullPage: true });

        // The search page says why it has no answer.
        await page.goto(`${other.url}${app}?q=web`, { waitUntil: 'domcontentloaded' });
        const failed = page.getByRole('alert').filter({ hasText: 'Search failed' });
        await failed.waitFor({ timeout: 20000 });
        assert.match(await failed.innerText(), /refused/);
        await page.screenshot({ path: `${shots}/pages-search-failing.png`, fullPage: true });
      } finally {
        await browsing.close();
        await other.stop();
      }
    });

    await step('a Viewer gets 403 from the diagnostics route and sees why on the status page', async () => {
      const viewer = await startDevhost(() => {}, ['--user', 'viewer', '--role', 'Viewer']);
      const { context: browsing, page } = await openContext();
      try {
        const r = await browsing.request.get(`${viewer.url}${resources}/v2/diagnostics`);
        assert.equal(r.status(), 403);
        const { message } = await r.json();
        assert.ok(message, 'the 403 carries a message');
        await page.goto(`${viewer.url}${app}/status`, { waitUntil: 'domcontentloaded' });
        const upstreams = page.getByRole('region', { name: 'Upstreams' });
        await upstreams.getByRole('alert').waitFor({ timeout: 20000 });
        assert.match(await upstreams.innerText(), new RegExp(message));
        assert.equal(await page.getByRole('table').count(), 0);
        await page.screenshot({ path: `${shots}/pages-status-viewer.png`, fullPage: true });
      } finally {
        await browsing.close();
        await viewer.stop();
      }
    });
  },
  { failureShot: 'pages-failure.png', ownShots: /^pages-.*\.png$/ }
);
