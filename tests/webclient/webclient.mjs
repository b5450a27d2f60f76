// Shlink's web client against snipwise-service, in headless Chromium: the app
// (app/, Shlink's component wired as shlink-web-client wires it) is built by
// Vite and served from an origin of its own, so every call to the service is
// a cross-origin one with its preflight, as for a real user.
//
//   node webclient.mjs SERVICE_URL API_KEY PUBLIC_HOST OUT_DIR
//
// Each screen is a step; a step that needs what this service does not serve
// yet is listed as pending with its reason and not run. Exit 0 when every run
// step passed.
import { createServer, request as httpRequest } from 'node:http';
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const [serviceUrl, apiKey, publicHost, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: webclient.mjs SERVICE_URL API_KEY PUBLIC_HOST OUT_DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const service = new URL(serviceUrl);
const prefix = '/server/1';
const stepTimeout = 15000;

// Calls every page makes that this service does not answer yet; their
// failures are left out of every step's checks.
const pendingPaths = [];
const isPendingCall = (url) => pendingPaths.some((pattern) => pattern.test(new URL(url).pathname + new URL(url).search));

// Waits until the service's answer to an API GET passes `done` (visits are
// written a second after they happen).
async function until(apiPath, done) {
  for (let tries = 0; tries < 100; ++tries) {
    const { body } = await api('GET', apiPath);
    if (done(body)) return body;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${apiPath} never showed what was waited for`);
}

// Steps that wait on parts of Shlink's API this service does not have yet,
// by name, with the reason; each is written as it runs once they are served.
const pending = new Map([]);

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('No chromium on PATH: run scripts/install-deps.sh --test');
}

// The built app, with index.html for every path the client routes itself.
async function serveApp(root) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const server = createServer(async (req, res) => {
    const wanted = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let file = path.join(root, wanted);
    if (!file.startsWith(root) || !path.extname(file)) file = path.join(root, 'index.html');
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      const body = await readFile(path.join(root, 'index.html'));
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(body);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// A visit as a browser makes it: the redirect of the public host's short URL.
function visit(code, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({
      host: service.hostname, port: service.port, path: `/${code}`, method: 'GET',
      headers: { Host: publicHost, 'User-Agent': 'Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0', ...headers },
    }, (res) => { res.resume(); res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location })); });
    req.on('error', reject);
    req.end();
  });
}

async function api(method, apiPath, body) {
  const res = await fetch(new URL(`/rest/v3${apiPath}`, service), {
    method, headers: { 'X-Api-Key': apiKey, 'Content-Type': 'application/json', Accept: 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: res.status === 204 ? null : await res.json() };
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function main() {
  const root = path.resolve(outDir);
  await build({ configFile: path.join(here, 'vite.config.js'), root: path.join(here, 'app'), build: { outDir: root } });
  const app = await serveApp(root);
  const appOrigin = `http://127.0.0.1:${app.address().port}`;
  const browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const results = [];
  let failed = false;
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(stepTimeout);
    // Every answer of the service the client saw, and every call the browser
    // refused (a CORS failure shows only there).
    const answers = [];
    const refused = [];
    page.on('response', (res) => {
      if (res.url().startsWith(service.origin)) answers.push({ method: res.request().method(), url: res.url(), status: res.status() });
    });
    page.on('requestfailed', (req) => {
      if (req.url().startsWith(service.origin) && !isPendingCall(req.url())) refused.push(`${req.method()} ${req.url()}: ${req.failure()?.errorText}`);
    });
    const unexpected = () => answers.filter((a) => a.status >= 400 && !a.url.endsWith('/mercure-info') && !isPendingCall(a.url));
    const go = (where) => page.goto(`${appOrigin}${prefix}${where}`);

    const step = async (name, run) => {
      if (pending.has(name)) {
        results.push(`PENDING ${name}: ${pending.get(name)}`);
        return;
      }
      const before = answers.length;
      const refusedBefore = refused.length;
      try {
        await run();
        // The client's own error boxes: its kit's Result and Message of the
        // error variant.
        const boxes = await page.locator('.bg-danger:not(button):visible, h3.text-danger:visible').allInnerTexts();
        check(boxes.length === 0, `error boxes: ${boxes.join('; ')}`);
        const bad = unexpected().filter((a) => answers.indexOf(a) >= before);
        check(bad.length === 0, `error answers: ${JSON.stringify(bad)}`);
        check(refused.length === refusedBefore, `refused by the browser: ${refused.slice(refusedBefore).join('; ')}`);
        results.push(`PASS ${name}`);
      } catch (error) {
        failed = true;
        results.push(`FAIL ${name}: ${error.message.split('\n').slice(0, process.env.WEBCLIENT_VERBOSE ? 30 : 1).join('\n')}`);
        await page.screenshot({ path: path.join(root, `${name.replaceAll(' ', '-')}.png`) }).catch(() => {});
      }
    };

    await step('connect', async () => {
      await page.goto(`${appOrigin}/?server=${encodeURIComponent(service.origin)}&key=${encodeURIComponent(apiKey)}`);
      await go('/overview');
      await page.locator('#server-version').waitFor({ state: 'attached' });
      check((await page.locator('#server-error').count()) === 0, 'Could not connect');
      const health = answers.find((a) => a.url.includes('/health'));
      check(health && health.status === 200, `health answered ${JSON.stringify(health)}`);
      // Chromium makes the preflight itself and shows it to no page: asked
      // here as it asks it.
      const preflight = await fetch(new URL('/rest/v3/health', service), {
        method: 'OPTIONS',
        headers: { Origin: appOrigin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'x-api-key' },
      });
      check(preflight.status === 204, `preflight answered ${preflight.status}`);
      check(preflight.headers.get('access-control-allow-origin') === '*', 'preflight allows no origin');
      check(/\bGET\b/.test(preflight.headers.get('access-control-allow-methods')), 'preflight allows no GET');
      check(/x-api-key/i.test(preflight.headers.get('access-control-allow-headers')), 'preflight allows no X-Api-Key');
      // The overview's own calls, on every page.
      await page.waitForLoadState('networkidle');
      check(answers.some((a) => a.url.endsWith('/rest/v3/domains') && a.status === 200), 'no domains');
      check(answers.some((a) => a.url.endsWith('/rest/v3/visits') && a.status === 200), 'no visits overview');
      check(answers.some((a) => a.url.endsWith('/mercure-info') && a.status === 501), 'mercure-info not 501');
    });

    const code = 'webclient-made';
    const rows = () => page.locator('tbody tr').allInnerTexts();
    await step('create', async () => {
      await go('/create-short-url');
      await page.getByPlaceholder('URL to be shortened').fill('https://example.org/from-the-web-client');
      await page.getByPlaceholder('Custom slug').first().fill(code);
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Great!').waitFor();
      check((await page.getByText(`${publicHost}/${code}`).count()) > 0, 'the short URL is not shown');
    });

    // A second link, with a title and a tag, for the list's search, order
    // and filter.
    const tagged = 'webclient-tagged';
    await step('create with title and tags', async () => {
      await go('/create-short-url');
      await page.getByPlaceholder('URL to be shortened').fill('https://example.org/a-tagged-one');
      await page.getByPlaceholder('Custom slug').first().fill(tagged);
      await page.getByPlaceholder('Title').fill('A tagged link');
      const tags = page.getByPlaceholder('Add tags to the URL');
      await tags.fill('webtag');
      await tags.press('Enter');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Great!').waitFor();
      const { body } = await api('GET', `/short-urls/${tagged}`);
      check(body.title === 'A tagged link', `title ${JSON.stringify(body.title)}`);
      check(JSON.stringify(body.tags) === '["webtag"]', `tags ${JSON.stringify(body.tags)}`);
    });

    await step('list', async () => {
      await go('/list-short-urls/1');
      await page.getByText('https://example.org/from-the-web-client').first().waitFor();
      // Both links, made in the same second or not.
      const shown = await rows();
      check(shown.length === 2 && shown.some((row) => row.includes(tagged)) && shown.some((row) => row.includes(code)), `rows ${JSON.stringify(shown)}`);
    });
    await step('search', async () => {
      await go('/list-short-urls/1');
      const searched = page.waitForResponse((res) => res.url().includes('searchTerm=tagged'));
      searched.catch(() => {});
      await page.getByPlaceholder('Search...').fill('tagged');
      await searched;
      await page.waitForLoadState('networkidle');
      const shown = await rows();
      check(shown.length === 1 && shown[0].includes(tagged), `rows ${JSON.stringify(shown)}`);
    });
    await step('order', async () => {
      for (const [direction, first] of [['ASC', code], ['DESC', tagged]]) {
        await go(`/list-short-urls/1?orderBy=shortCode-${direction}`);
        await page.waitForLoadState('networkidle');
        const shown = await rows();
        check(shown.length === 2 && shown[0].includes(first), `${direction}: ${JSON.stringify(shown)}`);
      }
    });
    await step('tag filter', async () => {
      await go('/list-short-urls/1?tags=webtag');
      await page.waitForLoadState('networkidle');
      const shown = await rows();
      check(shown.length === 1 && shown[0].includes(tagged), `rows ${JSON.stringify(shown)}`);
    });
    await step('edit', async () => {
      await go(`/short-code/${tagged}/edit`);
      await page.getByPlaceholder('Title').fill('A title edited');
      const saved = page.waitForResponse((res) => res.request().method() === 'PATCH');
      saved.catch(() => {});
      await page.getByRole('button', { name: 'Save' }).click();
      check((await saved).status() === 200, 'the edit was refused');
      const { body } = await api('GET', `/short-urls/${tagged}`);
      check(body.title === 'A title edited', `title ${JSON.stringify(body.title)}`);
    });
    await step('expiry', async () => {
      await go(`/short-code/${tagged}/edit`);
      const until = page.getByLabel('Enabled until:');
      const withTime = (await until.getAttribute('type')) === 'datetime-local';
      await until.fill(withTime ? '2000-01-01T00:00' : '2000-01-01');
      const saved = page.waitForResponse((res) => res.request().method() === 'PATCH');
      saved.catch(() => {});
      await page.getByRole('button', { name: 'Save' }).click();
      check((await saved).status() === 200, 'the edit was refused');
      // Expired: answered like an unknown code.
      check((await visit(tagged)).status === 404, 'an expired link still redirects');
    });

    await step('visits of a link', async () => {
      for (let i = 0; i < 6; ++i) check((await visit(code)).status === 301, 'the redirect failed');
      await until(`/short-urls/${code}/visits`, (body) => body.visits.pagination.totalItems === 6);
      await go(`/short-code/${code}/visits`);
      // The header counts the visits the charts are drawn from.
      await page.locator('text=/Visits:\\s*6\\b/').first().waitFor();
      const { body } = await api('GET', `/short-urls/${code}`);
      check(body.visitsSummary.total === 6, `visitsSummary ${JSON.stringify(body.visitsSummary)}`);
    });

    await step('tags', async () => {
      await go('/manage-tags');
      await page.getByText('webtag', { exact: true }).first().waitFor();
    });

    await step('domains', async () => {
      await go('/manage-domains');
      await page.getByText(publicHost, { exact: true }).first().waitFor();
    });

    await step('orphan visits', async () => {
      check((await visit('no-such-code')).status === 404, 'an unknown code was found');
      check((await visit('')).status !== 301, 'the base URL redirected');
      // With the expired link's visit of 'expiry', an invalid_short_url as
      // Shlink counts it.
      await until('/visits/orphan', (body) => body.visits.pagination.totalItems === 3);
      await go('/orphan-visits');
      await page.locator('text=/Visits:\\s*3\\b/').first().waitFor();
    });

    await step('redirect rules', async () => {
      await go(`/short-code/${code}/redirect-rules`);
      await page.getByRole('button', { name: /add rule/i }).click();
      await page.getByLabel('Long URL:').fill('https://example.org/on-android');
      await page.getByRole('button', { name: 'Add condition' }).click();
      await page.getByLabel('Device type:').selectOption('android');
      await page.getByRole('button', { name: 'Confirm' }).click();
      await page.getByText('Device is android').waitFor();
      const saved = page.waitForResponse((res) => res.request().method() === 'POST' && res.url().endsWith('/redirect-rules'));
      saved.catch(() => {}); // awaited below, unless a click before fails
      await page.getByRole('button', { name: 'Save rules' }).click();
      check((await saved).status() === 200, 'the rules were not saved');
      await page.getByText('Redirect rules properly saved.').waitFor();
      const android = await visit(code, { 'User-Agent': 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/128.0 Mobile Safari/537.36' });
      check(android.location === 'https://example.org/on-android', `an Android visit went to ${android.location}`);
      const desktop = await visit(code);
      check(desktop.location === 'https://example.org/from-the-web-client', `a desktop visit went to ${desktop.location}`);
    });

    await step('delete', async () => {
      await go('/list-short-urls/1');
      const row = page.locator('tr', { hasText: 'https://example.org/from-the-web-client' });
      await row.getByRole('button', { name: /options/i }).click();
      await page.getByRole('menuitem', { name: /delete/i }).click();
      await page.getByPlaceholder(/delete/i).fill('delete');
      const deleted = page.waitForResponse((res) => res.request().method() === 'DELETE');
      deleted.catch(() => {}); // awaited below, unless the click fails
      await page.getByRole('button', { name: /^delete$/i }).click();
      check((await deleted).status() === 204, 'the delete failed');
      check((await api('GET', `/short-urls/${code}`)).status === 404, 'the deleted link is still there');
    });
    await step('re-create', async () => {
      await go('/create-short-url');
      await page.getByPlaceholder('URL to be shortened').fill('https://example.org/from-the-web-client');
      await page.getByPlaceholder('Custom slug').first().fill(code);
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Great!').waitFor();
      check((await visit(code)).status === 301, 'the link made again does not redirect');
    });

    // The API under /rest/ answers a browser's unknown path as Shlink does.
    await step('errors are problems with CORS', async () => {
      // A simple request, which the browser sends without a preflight: it
      // reads the answer only when it allows the page's origin.
      const res = await page.evaluate(async (url) => {
        const r = await fetch(url);
        return { status: r.status, type: r.headers.get('content-type'), body: await r.json() };
      }, `${service.origin}/rest/v3/no-such-route`);
      check(res.status === 404 && res.type.startsWith('application/problem+json'), JSON.stringify(res));
      check(res.body.type === 'https://shlink.io/api/error/not-found', JSON.stringify(res.body));
      answers.splice(answers.findIndex((a) => a.url.endsWith('/no-such-route')), 1); // asked for
    });
  } finally {
    await browser.close();
    app.close();
  }
  console.log(results.join('\n'));
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
