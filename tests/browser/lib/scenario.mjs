// What an administrator does on the two pages, on one host release:
// configure with a wrong secret and save (the page reloads); Test
// (credentials rejected); Reset the secret, type the right one, Test again
// (it saves first, then succeeds); reload and see the secret only as
// configured; run a query on the console and read the answer, then one the
// service refuses. Throws on the first thing that is not as it should be.
import assert from 'node:assert/strict';
import {
  byRole, click, fill, openPage, pageText, valueOf, waitForText, waitMounted,
} from './page_helpers.mjs';

export const DOMAIN = 'example.test';
export const CLIENT_ID = 'browser-client-7';
export const SECRET = 'br0wser-s3cr3t-canary';
export const WRONG_SECRET = 'wr0ng-s3cr3t-canary';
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
  variables: 'Variables',
  run: 'Run',
};

async function getJson(url) {
  const res = await fetch(url);
  assert.equal(res.status, 200, url);
  return res.json();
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
  await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: 60000 }), click(page, UI.save)]);
  await waitMounted(page, 'config');
  const saved = await getJson(settingsUrl);
  assert.equal(saved.enabled, true, 'Save enables the app');
  assert.equal(saved.jsonData.vantrelDomain, DOMAIN);
  assert.equal(saved.jsonData.vantrelClientId, CLIENT_ID);
  assert.deepEqual(saved.secureJsonFields, { vantrelSecret: true });
  note('Save: app enabled, domain and client id stored, the secret stored; page reloaded');

  assert.equal(await valueOf(page, UI.domain), DOMAIN);
  assert.equal(await valueOf(page, UI.clientId), CLIENT_ID);
  await byRole(page, 'button', UI.reset).wait();
  assert.ok(!(await page.content()).includes(WRONG_SECRET), 'the stored secret is in the page');
  note('reloaded: stored values shown, the secret only as configured');

  const before = await upstream();
  await click(page, UI.test);
  await waitForText(page, /rejected the credentials/i, 'the Test answer for a wrong secret');
  const answeredAt = Date.now();
  assert.ok((await upstream()).logins > before.logins, 'Test logged in at the upstream');
  note('Test with the wrong secret: credentials rejected');

  // The backend runs one check per 2 s (counted from its start, before the
  // answer was shown); a person takes longer than that.
  await new Promise((r) => setTimeout(r, Math.max(0, answeredAt + 2100 - Date.now())));
  await click(page, UI.reset);
  await fill(page, UI.secret, SECRET);
  await click(page, UI.test);
  await waitForText(page, /Connection works/, 'the Test answer with the right secret');
  await waitForText(page, /valid for 1 hour|3600 seconds|60 minutes/, "the token's lifetime");
  assert.ok(!(await page.content()).includes(SECRET), 'the typed secret stayed in the page after saving');
  note('Test with the right secret (saved first): connection works, token lifetime shown');
  if (shotsDir) await page.screenshot({ path: `${shotsDir}/config-page.png`, fullPage: true });

  await openPage(page, base, release, 'root');
  const queriesBefore = (await upstream()).queries;
  await fill(page, UI.query, 'query Me($first: Int) { viewer { id name } }');
  await fill(page, UI.variables, '{"first": 1}');
  await click(page, UI.run);
  await waitForText(page, /"name": "Browser Test"/, 'the answer, pretty-printed');
  await waitForText(page, /Status 200/, 'the HTTP status of the answer');
  assert.ok((await upstream()).queries > queriesBefore, 'the query reached the upstream');
  note('console: the query ran through the plugin; answer pretty-printed with its status');
  if (shotsDir) await page.screenshot({ path: `${shotsDir}/console-page.png`, fullPage: true });

  await fill(page, UI.variables, '');
  await fill(page, UI.query, '{ brokenField }');
  await click(page, UI.run);
  await waitForText(page, /Status 500/, 'the status of a failed query');
  await waitForText(page, /graphql request failed/, "the backend's error answer");
  note('console: a refused query shows the backend\'s error answer and status');
  return pageText(page);
}
