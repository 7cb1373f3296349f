'use strict';
// The dashboard page in headless Chromium against the real agent, a private
// cupsd and the real cloud service.
//   node dashboard_test.js AGENT_EXE CLOUD_EXE SOURCE_DIR ARTIFACT_DIR
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Rig, waitFor, freePort, accepts } = require('./rig');

const [agentExe, cloudExe, sourceDir, artifacts] = process.argv.slice(2);
const CHROMIUM = '/usr/bin/chromium';
// A CUPS queue name that markup would turn into "Receipt&Bar" (CUPS takes no
// quotes or slashes in a name and cannot print to one holding "<").
const QUEUE = 'Receipt&amp;Bar';
// A cloud-side printer name with everything CUPS would refuse.
const QUOTED = 'Front "Desk" <b>&amp;</b> \\ \'x\'';
const CLIENT_ID = 'web-test-client';
const USER = { name: 'Ada <Harbour> "Q"', email: 'ada@example.test', password: 'lighthouse8' };

let rig;
let context;
const problems = [];  // console errors, page errors, foreign requests

before(async () => {
  rig = new Rig({ agentExe, cloudExe, sourceDir });
  await rig.start({ queue: QUEUE, clientId: CLIENT_ID });
  fs.mkdirSync(artifacts, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'rh-web-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.profile = profile;
  context.setDefaultTimeout(10000);
});

after(async () => {
  if (context) {
    await context.close();
    fs.rmSync(context.profile, { recursive: true, force: true });
  }
  if (rig) await rig.stop();
});

// A page on `origin`, watched: every console error and page error, and every
// request to another origin but the cloud's unlink, is a failure.
async function openDashboard(origin) {
  const page = await context.newPage();
  page.requests = [];
  // The browser's own log lines for answers a step provokes on purpose.
  page.expected = [];
  page.on('console', (m) => {
    if (m.type() !== 'error' || page.expected.some((re) => re.test(m.text()))) return;
    problems.push(`${origin} console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${origin} page error: ${e.message}`));
  page.on('request', (r) => {
    const url = new URL(r.url());
    page.requests.push(r);
    const unlink = url.origin === rig.cloudOrigin && url.pathname === '/calderine/DeskCourier/cloud/unlink.php';
    if (url.origin !== origin && !unlink) problems.push(`${origin} requested ${r.url()}`);
  });
  page.on('dialog', (d) => (page.onDialog ? page.onDialog(d) : d.accept()));
  // Toasts leave after 3 s: keep every one the page shows, in order.
  page.toasts = [];
  await page.exposeBinding('noteToast', (_source, t) => page.toasts.push(t));
  await page.addInitScript(() => {
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.classList && n.classList.contains('toast')) window.noteToast(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(origin + '/dashboard');
  return page;
}

const text = (page, id) => page.locator('#' + id).textContent();
const visible = (page, id) => page.locator('#' + id).isVisible();

// Waits for the next toast with `message`, after those already matched.
async function toast(page, message) {
  page.toastsMatched = page.toastsMatched || 0;
  const find = () => page.toasts.indexOf(message, page.toastsMatched);
  await until(page, () => find() >= 0, () => `toast "${message}" (shown: ${JSON.stringify(page.toasts)})`);
  page.toastsMatched = find() + 1;
}

async function until(page, fn, what, timeout = 10000) {
  await waitFor(async () => fn(page), timeout, what);
}

// The body of the page's last request to `pathname`.
function lastBody(page, pathname, method = 'POST') {
  const r = page.requests.filter((q) => new URL(q.url()).pathname === pathname && q.method() === method).pop();
  assert.ok(r, `a ${method} ${pathname} was sent`);
  return r.postData();
}

function requestsTo(page, pathname) {
  return page.requests.filter((q) => new URL(q.url()).pathname === pathname).length;
}

test('status header: load, uptime, pause and resume, the agent stopped and back', async () => {
  const page = await openDashboard('http://localhost:8000');
  assert.equal(await page.title(), 'relayHARBOR Status');
  assert.equal(await text(page, 'statusText'), 'System Active');
  assert.equal(await text(page, 'lastPrint'), '--:--');
  assert.equal(await text(page, 'year'), String(new Date().getFullYear()));
  assert.match(await page.locator('footer').textContent(), /relayHARBOR/);
  const seconds = async (p) => {
    const m = /^(\d{2,}):(\d{2})$/.exec(await text(p, 'uptime'));
    assert.ok(m, 'uptime as mm:ss');
    return Number(m[1]) * 60 + Number(m[2]);
  };
  await until(page, async (p) => (await seconds(p)) >= 2, 'the uptime to count', 5000);
  // Both pictures arrive and decode.
  for (const selector of ['#ring img', 'footer img'])
    assert.ok(await page.locator(selector).evaluate((img) => img.complete && img.naturalWidth > 0), selector);

  // The printer lists hold the queue's name as text, not as markup.
  const options = await page.locator('#printerList option').allTextContents();
  assert.deepEqual(options, ['Select a Windows Printer...', QUEUE]);
  assert.equal(await page.locator('#printerList i, #printerList b').count(), 0);

  await page.click('#toggleBtn');
  await toast(page, 'Service Paused');
  await until(page, async (p) => (await text(p, 'statusText')) === 'Service Paused', 'the paused header');
  assert.equal(await text(page, 'toggleBtn'), 'Resume Service');
  assert.equal(await page.getAttribute('#toggleBtn', 'class'), 'resume');
  assert.ok(await page.locator('#ring.paused').count());
  assert.equal((await rig.agentJson('/api/status')).data.paused, true);
  // "/" refuses prints while paused.
  page.expected = [/^Failed to load resource: the server responded with a status of 503 /];
  await page.selectOption('#printerList', QUEUE);
  await page.click('text=🖨 Test Print');
  await toast(page, 'Print failed');
  page.expected = [];

  await page.click('#toggleBtn');
  await toast(page, 'Service Resumed');
  await until(page, async (p) => (await text(p, 'statusText')) === 'System Active', 'the running header');
  assert.equal(await page.getAttribute('#toggleBtn', 'class'), null);
  assert.equal(await page.locator('#ring.paused').count(), 0);
  assert.equal(await visible(page, 'agentLink'), false);

  // The agent goes away: the header keeps its state and says so; it comes
  // back by itself once the agent answers again.
  page.expected = [/^Failed to load resource: net::ERR_CONNECTION_REFUSED$/];
  assert.equal(await rig.stopAgent(), 0);
  await until(page, (p) => visible(p, 'agentLink'), 'the unreachable notice', 6000);
  assert.equal(await text(page, 'statusText'), 'System Active');
  const during = await text(page, 'uptime');
  await rig.startAgent();
  await until(page, async (p) => !(await visible(p, 'agentLink')), 'the notice to go', 6000);
  assert.equal(await text(page, 'statusText'), 'System Active');
  assert.notEqual(await text(page, 'uptime'), during);
  page.expected = [];
  await page.close();
});

test('test prints reach a CUPS queue and a network printer byte for byte', async () => {
  const page = await openDashboard('http://localhost:8000');
  await page.locator('#printerList option', { hasText: QUEUE }).waitFor({ state: 'attached' });

  // Neither a printer nor an address: nothing is sent.
  await page.click('text=🖨 Test Print');
  await toast(page, 'Select a printer or enter IP');
  assert.equal(requestsTo(page, '/'), 0);

  await page.selectOption('#printerList', QUEUE);
  await page.click('text=🖨 Test Print');
  await toast(page, 'Sent to printer!');
  const sent = JSON.parse(lastBody(page, '/'));
  assert.equal(sent.printer_name, QUEUE);
  const bytes = Buffer.from(sent.raw_data, 'base64');
  assert.deepEqual(await rig.queueSink.next(1), bytes);
  const ticket = bytes.toString('latin1');
  assert.ok(ticket.startsWith(`relayHARBOR Test\n----------------\nPrinter: ${QUEUE}\nTime: `), ticket);
  assert.ok(ticket.endsWith('\n\n\n\n\n\n\n\x1d\x56\x00'), JSON.stringify(ticket));
  await until(page, async (p) => /^\d\d:\d\d/.test(await text(p, 'lastPrint')), 'the last print time');

  // A typed address with blanks wins over the list, which it resets.
  await page.selectOption('#printerList', QUEUE);
  await page.fill('#manualIP', `  127.0.0.2:${rig.networkSink.port} `);
  assert.equal(await page.inputValue('#printerList'), '');
  await page.click('text=🖨 Test Print');
  await toast(page, 'Sent to printer!');
  const direct = JSON.parse(lastBody(page, '/'));
  assert.equal(direct.printer_name, `127.0.0.2:${rig.networkSink.port}`);
  assert.deepEqual(await rig.networkSink.next(1), Buffer.from(direct.raw_data, 'base64'));
  // Choosing a printer empties the address.
  await page.selectOption('#printerList', QUEUE);
  assert.equal(await page.inputValue('#manualIP'), '');
  await page.close();
});

test('cloud account, linked printers, pending jobs, virtual printer and reset from 127.0.0.1', async () => {
  const origin = 'http://127.0.0.1:8000';
  const page = await openDashboard(origin);
  await until(page, (p) => visible(p, 'loginPrompt'), 'the signed-out view');
  assert.equal(await visible(page, 'loggedInView'), false);
  assert.equal(await text(page, 'linkedPrinters'), 'No printers linked yet');

  // Account creation: a short password is refused on the page.
  await page.click('text=✨ Create Account');
  await page.fill('#signupName', USER.name);
  await page.fill('#signupEmail', USER.email);
  await page.fill('#signupPassword', 'short77');
  await page.click('#signupModal button[type=submit]');
  await toast(page, 'Password must be at least 8 characters');
  assert.equal(requestsTo(page, '/api/auth/signup'), 0);
  await page.fill('#signupPassword', USER.password);
  await page.press('#signupPassword', 'Enter');
  await toast(page, '✓ Account created! You are now logged in.');
  await until(page, (p) => visible(p, 'loggedInView'), 'the signed-in view');
  assert.equal(await text(page, 'userName'), USER.name);
  assert.equal(await text(page, 'userEmail'), USER.email);
  assert.equal(await visible(page, 'signupModal'), false);

  await page.click('text=🚪 Logout');
  await toast(page, '✓ Logged out successfully');
  await until(page, (p) => visible(p, 'loginPrompt'), 'the signed-out view again');

  // The account gets a printer on the cloud side, under this agent's client.
  const login = await rig.cloudJson('/api/login.php', { method: 'POST', body: { email: USER.email, password: USER.password } });
  assert.equal(login.status, 200);
  const registered = await rig.cloudJson('/smart-register.php', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + login.data.session_token },
    body: { client_id: CLIENT_ID, printer_name: QUOTED, printer_type: 'raw', system_info: 'test', user_id: login.data.user_id },
  });
  assert.equal(registered.status, 200, JSON.stringify(registered.data));
  const quotedCode = registered.data.printer_code;

  // Sign-in: a refusal shows the service's text and keeps the dialog.
  await page.click('text=🔐 Sign In');
  await page.fill('#loginEmail', USER.email);
  await page.fill('#loginPassword', 'wrong-password');
  await page.click('#loginModal button[type=submit]');
  await page.locator('#toastContainer .toast.error').first().waitFor();
  assert.ok(await visible(page, 'loginModal'));
  assert.equal(await page.inputValue('#loginPassword'), 'wrong-password');
  await page.fill('#loginPassword', USER.password);
  await page.click('#loginModal button[type=submit]');
  await toast(page, '✓ Login successful! Syncing printers...');
  await toast(page, '✓ Synced 1 printer(s)');
  await until(page, (p) => visible(p, 'loggedInView'), 'the signed-in view after sign-in');
  const quotedCard = page.locator('.printer-card', { hasText: QUOTED });
  await quotedCard.waitFor();
  assert.equal(await quotedCard.locator('.printer-name').textContent(), '🖨 ' + QUOTED);
  assert.equal(await quotedCard.locator('code').textContent(), quotedCode);
  assert.equal(await page.locator('#linkedPrinters b').count(), 0);

  // Add the CUPS queue to the cloud.
  await page.click('text=☁️ Add to Cloud');
  await toast(page, 'Please select a printer');
  await page.selectOption('#cloudPrinterList', QUEUE);
  await page.click('text=☁️ Add to Cloud');
  await toast(page, 'Registering printer to cloud...');
  const config = async () => (await rig.agentJson('/api/cloud/config')).data;
  await until(page, async () => (await config()).registered_printers[QUEUE] !== undefined, 'the queue to be linked');
  const queueCode = (await config()).registered_printers[QUEUE];
  await toast(page, `✓ ${QUEUE} added to cloud! Code: ${queueCode}`);
  const queueCard = page.locator('.printer-card', { hasText: '🖨 ' + QUEUE });
  await queueCard.waitFor();

  // Each card's Test acts on its own printer.
  await queueCard.locator('button', { hasText: 'Test' }).click();
  await toast(page, '✓ Test print sent to ' + QUEUE);
  const cloudTest = JSON.parse(lastBody(page, '/api/print'));
  assert.equal(cloudTest.printer, QUEUE);
  const cloudTicket = await rig.queueSink.next(2);
  assert.deepEqual(cloudTicket, Buffer.from(cloudTest.raw_data, 'base64'));
  assert.match(cloudTicket.toString('latin1'),
               /^\n\n\n\*{5} Cloud Printer Test \*{5}\n\nPrinter: Receipt&amp;Bar\nTime: [^\n]+\n\n\*{30}\n\n\x1d\x56\x00$/);
  await quotedCard.locator('button', { hasText: 'Test' }).click();
  await toast(page, '✗ Test print failed');  // no such queue here
  assert.equal(JSON.parse(lastBody(page, '/api/print')).printer, QUOTED);

  // Virtual printer: switching on without a target is refused and undone.
  await page.click('.switch .slider');  // the box itself is hidden
  await toast(page, 'Please select a target printer');
  assert.equal(await page.isChecked('#proxyEnabled'), false);
  const portA = await freePort();
  const portB = await freePort();
  // Each change saves the whole configuration; wait for each, as a user sees it.
  const saved = 'Proxy settings updated';
  await page.selectOption('#proxyTargetPrinter', quotedCode);
  await toast(page, '✓ ' + saved);
  await page.fill('#proxyPort', String(portA));
  await page.locator('#proxyPort').dispatchEvent('change');
  await toast(page, '✓ ' + saved);
  await page.click('.switch .slider');  // the box itself is hidden
  await toast(page, '✓ ' + saved);
  await until(page, async (p) => (await text(p, 'proxyStatus')) === `● Virtual Printer Active on Port ${portA}`,
              'the proxy status line');
  await until(page, () => accepts(portA),
              async () => `the listener on port ${portA}: ${JSON.stringify((await config()).proxy)} ${page.toasts}`);
  await page.fill('#proxyPort', String(portB));
  await page.locator('#proxyPort').dispatchEvent('change');
  await toast(page, '✓ ' + saved);
  await until(page, async () => (await accepts(portB)) && !(await accepts(portA)), 'the listener to move');
  assert.deepEqual((await config()).proxy, { enabled: true, listen_port: portB, printer_code: quotedCode });

  // A captured stream becomes a cloud job of the target; printing it here
  // fails (no such queue), so it stays pending.
  await new Promise((resolve, reject) => {
    const s = net.connect({ port: portB, host: '127.0.0.1' }, () => s.end('\x1b@captured job\n'));
    s.on('close', resolve).on('error', reject);
  });
  const pending = async () =>
    (await rig.agentJson('/api/cloud/pending-jobs?printer_code=' + encodeURIComponent(quotedCode))).data.jobs || [];
  await until(page, async () => (await pending()).some((j) => j.status === 'failed'), 'a failed captured job', 30000);
  const jobId = (await pending())[0].id;
  await page.reload();
  const jobRow = page.locator(`[id="pending-${quotedCode}"] .job-row`);
  await jobRow.first().waitFor();
  assert.equal(await page.locator(`[id="pending-${quotedCode}"] .pending-title`).textContent(), 'Pending Jobs (1):');
  assert.equal(await jobRow.locator('.job-id').textContent(), `Job #${jobId}`);
  assert.equal(await page.isChecked('#proxyEnabled'), true);
  assert.equal(await page.inputValue('#proxyPort'), String(portB));
  assert.equal(await page.inputValue('#proxyTargetPrinter'), quotedCode);

  await jobRow.locator('button', { hasText: 'Retry' }).click();
  await toast(page, `✓ Job #${jobId} retrying...`);
  assert.equal(JSON.parse(lastBody(page, '/api/cloud/retry-job')).job_id, jobId);

  page.onDialog = (d) => d.dismiss();
  await jobRow.locator('button', { hasText: 'Delete' }).click();
  assert.equal(requestsTo(page, '/api/cloud/delete-job'), 0);
  page.onDialog = null;
  await jobRow.locator('button', { hasText: 'Delete' }).click();
  await toast(page, `✓ Job #${jobId} deleted`);
  assert.deepEqual(await pending(), []);
  await page.locator(`[id="pending-${quotedCode}"]`, { hasText: 'No pending jobs' }).waitFor();

  await page.screenshot({ path: path.join(artifacts, 'dashboard-1280.png'), fullPage: true });
  await page.setViewportSize({ width: 400, height: 860 });
  // Narrow: no sideways scrolling, stats stacked, a smaller ring.
  assert.deepEqual(await page.evaluate(() => [
    document.documentElement.scrollWidth <= window.innerWidth,
    getComputedStyle(document.querySelector('.stats')).flexDirection,
    getComputedStyle(document.getElementById('ring')).width,
  ]), [true, 'column', '60px']);
  await page.screenshot({ path: path.join(artifacts, 'dashboard-400.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  // Unlink: declined sends nothing; accepted tells the cloud and forgets it here.
  page.onDialog = (d) => d.dismiss();
  await quotedCard.locator('button', { hasText: 'Unlink' }).click();
  page.onDialog = null;
  const unlinkAnswer = page.waitForResponse((r) => r.url() === rig.cloudBase + '/unlink.php' && r.request().method() === 'POST');
  await quotedCard.locator('button', { hasText: 'Unlink' }).click();
  const answer = await unlinkAnswer;
  assert.equal(answer.status(), 200);
  assert.deepEqual(JSON.parse(answer.request().postData()),
                   { printer_code: quotedCode, client_id: CLIENT_ID, machine_name: '127.0.0.1' });
  assert.equal((await answer.json()).success, true);
  await toast(page, QUOTED + ' unlinked');
  await quotedCard.waitFor({ state: 'detached' });
  assert.deepEqual(Object.keys((await config()).registered_printers), [QUEUE]);

  // Reset: everything local goes, and the page reloads itself.
  const reloaded = page.waitForEvent('load');
  await page.click('text=🔄 Reset Session Data');
  await toast(page, '✓ Session data cleared! Refreshing...');
  await reloaded;
  await until(page, (p) => visible(p, 'loginPrompt'), 'the signed-out view after reset');
  await until(page, async (p) => (await text(p, 'linkedPrinters')) === 'No printers linked yet', 'the empty list');
  // The page keeps nothing in the browser.
  assert.deepEqual(await context.cookies(), []);
  assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
  await page.close();
});

test('nothing went wrong in any page, and both services end cleanly', async () => {
  assert.deepEqual(problems, []);
  assert.equal(await rig.stopAgent(), 0);
  assert.equal(await rig.stopCloud(), 0);
});
