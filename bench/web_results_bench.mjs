// Browser benchmark: from an answer of 2,000 search results arriving to the results painted, on
// the search page in headless Chromium (Debian's), served by devhost with the real plugin:
//
//   scripts/run --build-dir build/release -- node bench/web_results_bench.mjs [--runs 15]
//
// The answer is served by the browser itself (a canned /v2/open-search of 2,000 results), so the
// figure is the page's own: parsing the JSON, rendering, layout and the first frame after it.
// "Arrived" is the response's end in the browser's resource timing, "painted" the frame after
// the first result entered the page.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const base = process.env.LUMENO_URL;
if (!base) {
  console.error('web_results_bench: LUMENO_URL is not set; run it through scripts/run --build-dir DIR --');
  process.exit(2);
}
const runsAt = process.argv.indexOf('--runs');
const runs = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 15;
const id = 'ostrand-lumenodeck-app';

const dashboards = Array.from({ length: 2000 }, (_, i) => ({
  uid: `dash-${i}`,
  title: `Service Latency ${i}`,
  url: `/d/dash-${i}/service-latency-${i}?var-service=web-${i}`,
  type: i % 5 === 0 ? 'scene-db' : 'dash-db',
  tags: ['search-service', 'web'],
  isStarred: i % 7 === 0,
  queryMatchType: 'service',
  queryMatchValues: { service: `web-${i}` },
  folderUid: 'folder-services',
  folderTitle: 'Services',
  folderUrl: '/dashboards/f/folder-services/services',
}));
const body = JSON.stringify({ dashboards, total: dashboards.length });

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--disable-gpu'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
await page.route('**/resources/v2/open-search', (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body })
);
const times = [];
for (let i = 0; i < runs + 1; i++) {
  await page.goto(`${base}/a/${id}`, { waitUntil: 'domcontentloaded' });
  const box = page.getByRole('combobox', { name: 'Search dashboards' });
  await box.waitFor({ timeout: 30000 });
  await page.evaluate(() => {
    window.__painted = new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (document.querySelector('[role=listbox] [role=option]')) {
          seen.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
        }
      });
      seen.observe(document.body, { childList: true, subtree: true });
    });
  });
  await box.fill('web');
  const ms = await page.evaluate(async () => {
    const painted = await window.__painted;
    const answer = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/v2/open-search')).pop();
    return painted - answer.responseEnd;
  });
  if (i > 0) {
    times.push(ms); // the first run warms the caches
  }
}
await browser.close();
times.sort((a, b) => a - b);
const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`2,000 results, answer arrived -> painted, ${times.length} runs: median ${pick(0.5).toFixed(1)} ms, ` +
  `p90 ${pick(0.9).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms (target: 100 ms)`);
console.log(JSON.stringify({ bench: 'web_results', results: 2000, runs: times.length, median_ms: pick(0.5), max_ms: times[times.length - 1] }));
