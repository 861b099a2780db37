// What an administrator does on the two pages, on one host release:
// configure with a wrong secret, save, Test (credentials rejected); put the
// right secret in, Test again (success, saving first); reload and see the
// secret only as "configured"; run a query on the console and read the
// answer. Throws on the first thing that is not as it should be.
import assert from 'node:assert/strict';
import { byRole, click, fill, openPage, pageText, valueOf, waitForText } from './page_helpers.mjs';

export const DOMAIN = 'example.test';
export const CLIENT_ID = 'browser-client-7';
export const SECRET = 'br0wser-s3cr3t-canary';
const WRONG_SECRET = 'wr0ng-s3cr3t-canary';
const PLUGIN = 'holmvik-vantrel-app';

// The words the pages use (labels, button names), as a person reads them.
const UI = {
  domain: 'Domain',
  clientId: 'Client ID',
  secret: 'Client secret',
  save: 'Save',
  test: 'Test',
  reset: 'Reset',
  query: 'Query',
  run: 'Run',
};

async function getJson(url) {
  const res = await fetch(url);
  assert.equal(res.status, 200, url);
  return res.json();
}

async function waitFor(what, probe, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function runScenario({ page, base, release, shotsDir, note }) {
  const settingsUrl = `${base}/api/plugins/${PLUGIN}/settings`;
  const upstream = () => getJson(`${base}/api/test/upstream`);

  // A fresh host: nothing stored, the app not enabled.
  await openPage(page, base, release, 'config');
  await fill(page, UI.domain, DOMAIN);
  await waitForText(page, `https://auth.${DOMAIN}`, 'the login URL derived from the domain');
  await waitForText(page, `https://api.${DOMAIN}/query`, 'the GraphQL URL derived from the domain');
  await fill(page, UI.clientId, CLIENT_ID);
  await fill(page, UI.secret, WRONG_SECRET);
  await click(page, UI.save);
  const saved = await waitFor('the settings saved through the settings API', async () => {
    const s = await getJson(settingsUrl);
    return s.enabled && s.secureJsonFields && s.secureJsonFields.vantrelSecret ? s : null;
  });
  assert.equal(saved.jsonData.vantrelDomain, DOMAIN);
  assert.equal(saved.jsonData.vantrelClientId, CLIENT_ID);
  note('saved: app enabled, domain and client id in jsonData, secret stored');

  const before = await upstream();
  let checkedAt = Date.now();
  await click(page, UI.test);
  await waitForText(page, /rejected/i, 'the Test answer for a wrong secret');
  assert.ok((await upstream()).logins > before.logins, 'Test logged in at the upstream');
  note('Test with a wrong secret: credentials rejected');

  // The backend runs one check per 2 s; a person takes longer than that.
  await new Promise((r) => setTimeout(r, Math.max(0, checkedAt + 2100 - Date.now())));
  await click(page, UI.reset);
  await fill(page, UI.secret, SECRET);
  checkedAt = Date.now();
  await click(page, UI.test);
  await waitForText(page, /success|succeeded|works|\bOK\b/i, 'the Test answer with the right secret');
  note('Test with the right secret (saved first): success');

  // Reloaded, the page shows what is stored; the secret only as configured.
  await openPage(page, base, release, 'config');
  assert.equal(await valueOf(page, UI.domain), DOMAIN);
  assert.equal(await valueOf(page, UI.clientId), CLIENT_ID);
  await byRole(page, 'button', UI.reset).wait();
  const html = await page.content();
  for (const secret of [SECRET, WRONG_SECRET]) assert.ok(!html.includes(secret), 'a secret is in the page');
  note('reloaded: stored values shown, secret shown as configured and never in the page');
  if (shotsDir) await page.screenshot({ path: `${shotsDir}/config-page.png` });

  await openPage(page, base, release, 'root');
  const queriesBefore = (await upstream()).queries;
  await fill(page, UI.query, '{ viewer { id name } }');
  await click(page, UI.run);
  await waitForText(page, 'Browser Test', 'the answer of the query');
  await waitForText(page, /\b200\b/, 'the HTTP status of the answer');
  assert.ok((await upstream()).queries > queriesBefore, 'the query reached the upstream');
  note('console: query ran through the plugin, answer and status shown');
  if (shotsDir) await page.screenshot({ path: `${shotsDir}/console-page.png` });
  return pageText(page);
}
