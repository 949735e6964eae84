'use strict';

// The administrators' page in headless Chromium against the real host, store
// and plug-in on loopback, with certificates made by openssl for this run.
// Each step leaves a screenshot in WEB_TEST_ARTIFACTS.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { X509Certificate } = require('node:crypto');
const { chromium } = require('playwright-core');

const WSHOST = process.env.WSHOST;
const WSHOST_USER = process.env.WSHOST_USER;
const PLUGIN = process.env.CERTMGT_PLUGIN;
const INFO_PLUGIN = process.env.CERTINFO_PLUGIN;
const WEB_ROOT = process.env.WEB_ROOT;
const ARTIFACTS = process.env.WEB_TEST_ARTIFACTS || path.join(os.tmpdir(), 'certmgt-web-test');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Far from UTC, so that a date shown in UTC instead of local time differs
// from the expected one for most of the day.
const TIME_ZONE = 'Pacific/Kiritimati';
const LOCALE = 'en-US';
const MAX_BODY = 1100000;

const CA_SUBJECT = { cn: 'Example Root CA', o: 'Acme <img src=x onerror=alert(1)> & Co' };
const CLIENT_SUBJECT = { cn: 'alice.example', o: 'Widgets Ltd' };
// Characters that must be escaped in the request document's attribute.
const CLIENT_PASSWORD = 'p&ss "word" <1>';

function openssl(args, cwd) {
  return execFileSync('openssl', args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function ec(keyFile, password) {
  const args = ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', keyFile];
  if (password) {
    args.push('-aes-256-cbc', '-pass', 'pass:' + password);
  }
  return args;
}

function subjectArg(subject) {
  return '/CN=' + subject.cn + (subject.o ? '/O=' + subject.o : '');
}

// What openssl itself says of a certificate: the oracle for the table.
function describeCertificate(dir, file) {
  const text = openssl(['x509', '-in', file, '-noout', '-serial', '-startdate', '-enddate',
                        '-dateopt', 'iso_8601'], dir);
  const field = (name) => new RegExp('^' + name + '=(.*)$', 'm').exec(text)[1].trim();
  const serialHex = field('serial');
  const padded = serialHex.length % 2 ? '0' + serialHex : serialHex;
  return {
    serial: padded.match(/../g).join(':'),
    notBefore: new Date(field('notBefore').replace(' ', 'T')),
    notAfter: new Date(field('notAfter').replace(' ', 'T')),
  };
}

function makeMaterial(dir) {
  openssl(ec('ca.key'), dir);
  openssl(['req', '-x509', '-new', '-key', 'ca.key', '-out', 'ca.pem', '-days', '400',
           '-subj', subjectArg(CA_SUBJECT), '-set_serial', '0x5EED'], dir);

  // Issued by the CA, valid for ten days: inside the expiry warning.
  openssl(ec('alice.key', CLIENT_PASSWORD), dir);
  openssl(['req', '-new', '-key', 'alice.key', '-passin', 'pass:' + CLIENT_PASSWORD,
           '-subj', subjectArg(CLIENT_SUBJECT), '-out', 'alice.csr'], dir);
  openssl(['x509', '-req', '-in', 'alice.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
           '-days', '10', '-set_serial', '0x01AB0F', '-out', 'alice.pem'], dir);

  openssl(ec('bob.key', 'right one'), dir);
  openssl(['req', '-x509', '-new', '-key', 'bob.key', '-passin', 'pass:right one',
           '-out', 'bob.pem', '-days', '30', '-subj', '/CN=bob.example'], dir);

  // Larger than the host lets a request body be.
  fs.writeFileSync(path.join(dir, 'huge.pem'), Buffer.alloc(MAX_BODY + 4096, 0x41));

  return {
    ca: Object.assign({ file: path.join(dir, 'ca.pem') }, describeCertificate(dir, 'ca.pem')),
    alice: Object.assign({ file: path.join(dir, 'alice.pem'), key: path.join(dir, 'alice.key') },
                         describeCertificate(dir, 'alice.pem')),
    bob: { file: path.join(dir, 'bob.pem'), key: path.join(dir, 'bob.key') },
    huge: path.join(dir, 'huge.pem'),
  };
}

// Certificates whose names test the page's fallbacks and white space, and
// one whose only name is 400 characters without a break.
function makeNameMaterial(dir) {
  const made = {};
  const make = (name, subject, extensions) => {
    openssl(ec(name + '.key'), dir);
    const args = ['req', '-x509', '-new', '-utf8', '-key', name + '.key', '-out', name + '.pem', '-days', '90',
                  '-subj', subject];
    for (const extension of extensions || []) {
      args.push('-addext', extension);
    }
    openssl(args, dir);
    made[name] = path.join(dir, name + '.pem');
  };
  make('nocn', '/O=No Name Org/OU=Unit Only');
  make('sanonly', '/O=San Org', ['subjectAltName=DNS:san-only.example,IP:192.0.2.9']);
  make('spaces', '/CN=two  spaces');
  make('leading', '/CN= leading');
  make('tab', '/CN=tab\there');
  make('long', '/O=Long Name Org', ['subjectAltName=DNS:' + 'a'.repeat(400)]);
  return made;
}

// The time from a change of the page to the frame that shows it, in ms.
function timeFrame(page, action) {
  return page.evaluate(async (a) => {
    const input = document.getElementById('filter');
    const start = performance.now();
    if (a.kind === 'type') {
      input.value += a.text;
      input.dispatchEvent(new Event('input'));
    } else if (a.kind === 'clear') {
      input.value = '';
      input.dispatchEvent(new Event('input'));
    } else {
      document.querySelector('th[data-key="' + a.key + '"] button').click();
    }
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, action);
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The host prints its port on standard output once it listens.
function startHost(args) {
  const child = spawn(WSHOST, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('wshost did not start:\n' + out + log));
    }, 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:[0-9]+\/)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: match[1], log: () => log });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('wshost exited with ' + code + ':\n' + out + log));
    });
  });
}

function stopHost(host) {
  return new Promise((resolve) => {
    if (host.child.exitCode !== null) {
      resolve(host.child.exitCode);
      return;
    }
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 15000);
    host.child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    host.child.kill('SIGTERM');
  });
}

function localDate(date) {
  return new Intl.DateTimeFormat(LOCALE, { dateStyle: 'medium', timeZone: TIME_ZONE }).format(date);
}

async function main() {
  for (const [name, value] of [['WSHOST', WSHOST], ['WSHOST_USER', WSHOST_USER],
                               ['CERTMGT_PLUGIN', PLUGIN], ['CERTINFO_PLUGIN', INFO_PLUGIN],
                               ['WEB_ROOT', WEB_ROOT]]) {
    if (!value) {
      throw new Error(name + ' is set by ctest');
    }
  }

  // Screenshots of an earlier run would pass for this one's.
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  for (const name of fs.readdirSync(ARTIFACTS)) {
    if (name.endsWith('.png')) {
      fs.rmSync(path.join(ARTIFACTS, name));
    }
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'certmgt-web-'));
  const uploads = path.join(work, 'uploads');
  fs.mkdirSync(uploads);
  const material = makeMaterial(work);

  const common = ['--port', '0', '--threads', '4', '--upload-dir', uploads,
                  '--max-body', String(MAX_BODY), '--web-root', WEB_ROOT,
                  '--mount', '/certmgt=' + PLUGIN + ':certmgt',
                  '--mount', '/certinfo=' + INFO_PLUGIN + ':certinfo'];
  // The page sits behind the host's authentication, as it does in service.
  const users = path.join(work, 'users');
  const credentials = {
    username: 'admin',
    password: execFileSync(WSHOST_USER, ['--file', users, '--random', 'admin'],
                           { encoding: 'utf8' }).trim(),
  };
  common.push('--credentials', users);
  const hosts = [];
  const startWithStore = async (store) => {
    const started = await startHost(common.concat(['--store', store]));
    hosts.push(started);
    return started;
  };

  const host = await startWithStore(path.join(work, 'store.db'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium refuses its sandbox to root, as CI runs; containers often
    // give /dev/shm too little room for it.
    args: ['--disable-dev-shm-usage'].concat(isRoot ? ['--no-sandbox'] : []),
  });
  const problems = [];
  let step = 0;
  let page;
  const shot = async (name) => {
    step += 1;
    await page.screenshot({ path: path.join(ARTIFACTS, String(step).padStart(2, '0') + '-' + name + '.png'),
                            fullPage: true });
  };
  try {
    const context = await browser.newContext({
      locale: LOCALE,
      timezoneId: TIME_ZONE,
      viewport: { width: 1100, height: 760 },
      httpCredentials: credentials,
      permissions: ['clipboard-read', 'clipboard-write'],
      acceptDownloads: true,
    });
    page = await context.newPage();
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    page.on('console', (message) => {
      // A refused request to the service is logged by the browser itself;
      // the page's own handling of it is checked at its step. Any other
      // resource that fails to load (the icon, a script) is a fault.
      const refusedCall = /Failed to load resource/.test(message.text()) &&
          /^\/cert(mgt|info)\//.test(new URL(message.location().url || host.url).pathname);
      if (message.type() === 'error' && !refusedCall) {
        problems.push('console: ' + message.text() + ' at ' + message.location().url);
      }
    });
    page.on('dialog', (dialog) => {
      problems.push('unexpected browser dialog: ' + dialog.message());
      dialog.dismiss();
    });

    // Rows the filter leaves out stay in the table, hidden.
    const rows = page.locator('#rows tr.certificate:not([hidden])');
    const row = (cn) => rows.filter({ has: page.locator('.subject .cn', { hasText: cn }) });
    const addStatus = page.locator('#add-status');
    const upload = async (cert, key, password, byKeyboard) => {
      await page.getByLabel('Certificate file').setInputFiles(cert);
      await page.getByLabel(/Private key file/).setInputFiles(key ? [key] : []);
      await page.getByLabel('Password of the key').fill(password || '');
      const add = page.getByRole('button', { name: 'Add certificate' });
      if (byKeyboard) {
        await add.focus();
        await page.keyboard.press('Enter');
      } else {
        await add.click();
      }
      await addStatus.locator('xpath=self::*[contains(@class,"ok") or contains(@class,"error")]')
          .waitFor();
    };

    // Load: the empty store says so; Add without a file is caught at once.
    const response = await page.goto(host.url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'] || '', /default-src 'none'/);
    await page.locator('#empty').waitFor();
    assert.equal(await page.locator('#empty').textContent(),
                 'The store holds no certificates. Add one above.');
    assert.equal(await page.locator('#count').textContent(), '0 certificates');
    assert.equal(await page.locator('#certificates').isHidden(), true);
    await page.getByRole('button', { name: 'Add certificate' }).click();
    assert.equal(await addStatus.textContent(), 'Choose a certificate file first.');
    assert.equal(await page.getByLabel('Certificate file').getAttribute('aria-invalid'), 'true');
    await shot('empty-store');
    const icon = await page.locator('link[rel="icon"]').getAttribute('href');
    const iconResponse = await context.request.get(new URL(icon, host.url).href);
    assert.equal(iconResponse.status(), 200);
    assert.equal(iconResponse.headers()['content-type'], 'image/svg+xml');

    // A certificate alone: a trusted row, highlighted, its text shown as text.
    await upload(material.ca.file);
    assert.equal(await addStatus.textContent(), 'Added Example Root CA.');
    await row(CA_SUBJECT.cn).waitFor();
    assert.equal(await rows.count(), 1);
    const ca = row(CA_SUBJECT.cn);
    assert.match(await ca.getAttribute('class'), /\bnew\b/);
    assert.equal(await ca.locator('.type').textContent(), 'Trusted');
    assert.equal(await ca.locator('.subject .o').textContent(), CA_SUBJECT.o);
    assert.equal(await page.locator('#rows img').count(), 0);
    await shot('certificate-added');

    // With an encrypted key, by keyboard: a client row issued by the CA,
    // marked as expiring; the focus stays where it was.
    await upload(material.alice.file, material.alice.key, CLIENT_PASSWORD, true);
    assert.equal(await addStatus.textContent(), 'Added alice.example.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-button');
    assert.equal(await page.getByLabel('Password of the key').inputValue(), '');
    assert.equal(await rows.count(), 2);
    const alice = row(CLIENT_SUBJECT.cn);
    assert.match(await alice.getAttribute('class'), /\bnew\b/);
    assert.doesNotMatch(await ca.getAttribute('class'), /\bnew\b/);
    await shot('certificate-with-key-added');

    // History: both adds, newest first, by the signed-in user, with the
    // certificate's name as text.
    const historyRows = page.locator('#history-rows tr');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 2);
    assert.deepEqual(await historyRows.locator('.history-action').allTextContents(), ['Added', 'Added']);
    assert.deepEqual(await historyRows.locator('.history-who').allTextContents(), ['admin', 'admin']);
    assert.match(await historyRows.nth(0).locator('.history-certificate').textContent(), /^alice\.example\{/);
    assert.match(await historyRows.nth(1).locator('.history-certificate').textContent(), /^Example Root CA\{/);
    assert.equal(await page.locator('#history-status').textContent(), '');
    await page.getByLabel('Since').fill('9999-12-31');
    await page.locator('#history-empty:not([hidden])').waitFor();
    assert.equal(await page.locator('#history-empty').textContent(), 'No changes since that day.');
    await page.getByLabel('Since').fill('');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 2 &&
                               !document.getElementById('history').hidden);
    await page.locator('#history-section').scrollIntoViewIfNeeded();
    await shot('history');

    // Both rows against what openssl says of the files.
    const expected = [
      { row: ca, cert: material.ca, type: 'Trusted', o: CA_SUBJECT.o, issuer: CA_SUBJECT.cn, mark: null },
      { row: alice, cert: material.alice, type: 'Client', o: CLIENT_SUBJECT.o, issuer: CA_SUBJECT.cn,
        mark: /^Expires in (9|10) days$/ },
    ];
    for (const e of expected) {
      assert.equal(await e.row.locator('.type').textContent(), e.type);
      assert.equal(await e.row.locator('.subject .o').textContent(), e.o);
      assert.equal(await e.row.locator('.issuer').textContent(), e.issuer);
      const dates = e.row.locator('td.date time');
      assert.equal(await dates.nth(0).textContent(), localDate(e.cert.notBefore));
      assert.equal(await dates.nth(1).textContent(), localDate(e.cert.notAfter));
      assert.equal(await dates.nth(1).getAttribute('datetime'), e.cert.notAfter.toISOString());
      const mark = e.row.locator('.mark');
      if (e.mark) {
        assert.match(await mark.textContent(), e.mark);
        assert.match(await e.row.getAttribute('class'), /\bexpiring\b/);
      } else {
        assert.equal(await mark.count(), 0);
      }
    }
    // Serial and identifier on demand.
    const details = page.getByRole('button', { name: 'Details of alice.example' });
    assert.equal(await details.getAttribute('aria-expanded'), 'false');
    await details.click();
    const shown = page.locator('#rows tr.details');
    assert.equal(await shown.count(), 1);
    const dd = shown.locator('dd.mono');
    assert.equal(await dd.nth(0).textContent(), material.alice.serial);
    assert.equal(material.alice.serial, '01:AB:0F');
    assert.match(await dd.nth(1).textContent(), /^\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\}$/);
    assert.equal(await alice.getAttribute('data-id'), await dd.nth(1).textContent());
    // The details plug-in's part: fingerprint as openssl has it, the stored
    // issuer, verification, and copying and downloading the PEM.
    const aliceFingerprint = new X509Certificate(fs.readFileSync(material.alice.file)).fingerprint256;
    assert.equal(await shown.locator('dd.fingerprint').evaluate((dd) => dd.firstChild.textContent),
                 aliceFingerprint);
    assert.equal(await shown.locator('dd.issued-by').textContent(), 'Example Root CA (in the store)');
    assert.equal(await shown.locator('dd.verification').textContent(), 'Verifies against the trusted certificates');
    await page.getByRole('button', { name: 'Copy the SHA-256 fingerprint of alice.example' }).click();
    await shown.getByText('Fingerprint copied.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), aliceFingerprint);
    await page.getByRole('button', { name: 'Copy the PEM of alice.example' }).click();
    await shown.getByText('PEM copied.').waitFor();
    const copiedPem = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copiedPem, /^-----BEGIN CERTIFICATE-----\n/);
    assert.equal(new X509Certificate(copiedPem).fingerprint256, aliceFingerprint);
    const [saved] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download the PEM of alice.example' }).click(),
    ]);
    assert.equal(saved.suggestedFilename(), 'alice.example.pem');
    assert.equal(new X509Certificate(fs.readFileSync(await saved.path())).fingerprint256, aliceFingerprint);
    await shot('details');
    await page.getByRole('button', { name: 'Hide details of alice.example' }).click();
    assert.equal(await shown.count(), 0);

    // Sorting: by end of validity the client comes first, reversed on a
    // second click.
    const order = async () => rows.locator('.subject .cn').allTextContents();
    assert.deepEqual(await order(), ['alice.example', 'Example Root CA']);
    await page.getByRole('button', { name: 'Subject' }).click();
    assert.deepEqual(await order(), ['Example Root CA', 'alice.example']);
    assert.equal(await page.locator('th[data-key="subject"]').getAttribute('aria-sort'), 'descending');
    await page.getByRole('button', { name: 'Valid to' }).click();
    assert.deepEqual(await order(), ['alice.example', 'Example Root CA']);
    await page.getByRole('button', { name: 'Valid to' }).click();
    assert.deepEqual(await order(), ['Example Root CA', 'alice.example']);
    assert.equal(await page.locator('th[data-key="notAfter"]').getAttribute('aria-sort'), 'descending');

    // Filter: by organisation, serial, issuer, then nothing.
    const filter = page.getByLabel('Filter');
    const filterCases = [
      { text: 'widgets', names: ['alice.example'], count: '1 of 2 certificates shown' },
      { text: '01:ab', names: ['alice.example'], count: '1 of 2 certificates shown' },
      { text: '5e:ed', names: ['Example Root CA'], count: '1 of 2 certificates shown' },
      // The client's issuer is the CA: issuer names are searched too.
      { text: 'acme <img', names: ['Example Root CA', 'alice.example'], count: '2 of 2 certificates shown' },
      { text: 'nothing like this', names: [], count: '0 of 2 certificates shown' },
      { text: '', names: ['Example Root CA', 'alice.example'], count: '2 certificates' },
    ];
    for (const c of filterCases) {
      await filter.fill(c.text);
      assert.deepEqual(await order(), c.names, 'filter ' + c.text);
      assert.equal(await page.locator('#count').textContent(), c.count, 'filter ' + c.text);
      if (c.text === 'widgets') {
        await shot('filtered');
      }
    }
    assert.equal(await page.locator('#empty').isHidden(), true);

    // Remove by keyboard: Escape keeps the certificate and gives the focus
    // back; confirming removes it.
    const removeCa = page.getByRole('button', { name: 'Remove Example Root CA' });
    await removeCa.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await page.locator('#confirm-text').textContent(),
                 'The certificate “Example Root CA” of ' + CA_SUBJECT.o + ', issued by Example Root CA and valid to ' +
                 localDate(material.ca.notAfter) + ', will be removed from the store. This cannot be undone.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await shot('confirm-removal');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await rows.count(), 2);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
                 'Remove Example Root CA');
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.locator('#list-status.ok').waitFor();
    assert.equal(await page.locator('#list-status').textContent(), 'Removed Example Root CA.');
    assert.deepEqual(await order(), ['alice.example']);
    assert.equal(await page.locator('#count').textContent(), '1 certificate');
    await shot('removed');

    // Refused uploads are explained next to the form, with the store's code,
    // and change nothing.
    const refusals = [
      { cert: material.bob.file, key: material.bob.key, password: 'wrong',
        text: 'The password does not open the private key.', code: 'status -390107', shot: 'wrong-password' },
      { cert: material.bob.file, key: material.bob.key, password: '',
        text: 'A private key needs its password: enter the password of the key.', code: 'status -390110' },
      { cert: material.alice.file, key: material.bob.key, password: 'right one',
        text: 'The private key does not belong to the certificate.', code: 'status -390109' },
      // The stored twin is named and marked, from the chosen file's fingerprint.
      { cert: material.alice.file, twin: 'alice.example',
        text: 'This certificate is already in the store as “alice.example”, marked in the table.',
        code: 'status -390105', shot: 'duplicate' },
    ];
    for (const r of refusals) {
      await upload(r.cert, r.key, r.password);
      assert.equal(await addStatus.locator('span').textContent(), r.text);
      assert.equal(await addStatus.locator('small.code').textContent(), r.code);
      assert.deepEqual(await order(), ['alice.example']);
      assert.equal(await rows.locator('xpath=self::*[contains(@class,"twin")]').count(), r.twin ? 1 : 0);
      if (r.twin) {
        assert.match(await row(r.twin).getAttribute('class'), /\btwin\b/);
      }
      if (r.shot) {
        await shot(r.shot);
      }
    }

    // A body beyond the host's limit is the host's refusal, not the store's.
    // The host answers 413 without reading the body and closes; whether the
    // browser still reads that answer depends on how much of the body was
    // already sent, so either explanation is right, a plain failure is not.
    await upload(material.huge);
    const refusal = [await addStatus.locator('span').textContent(),
                     await addStatus.locator('small.code').textContent()];
    assert.ok([
      ['The request is larger than the host accepts: choose smaller files.', 'HTTP 413'],
      ['The host closed the connection without reading the files, as it does when they are larger than it accepts.',
       'connection closed'],
    ].some((e) => e[0] === refusal[0] && e[1] === refusal[1]), 'refusal shown as ' + refusal.join(' / '));
    assert.deepEqual(await order(), ['alice.example']);
    await shot('too-large');

    // The same page on a narrow screen: nothing sticks out sideways.
    await page.setViewportSize({ width: 400, height: 800 });
    await page.getByLabel('Password of the key').fill('');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400),
              'the page is wider than 400 px');
    await shot('narrow');

    // Validity marks against the browser's clock, at the boundaries: the
    // end of validity itself is still valid.
    await page.setViewportSize({ width: 1100, height: 760 });
    const DAY = 24 * 60 * 60 * 1000;
    const before = material.alice.notBefore.getTime();
    const after = material.alice.notAfter.getTime();
    const markCases = [
      { now: before - 1000, mark: 'Not yet valid', kind: 'pending' },
      { now: after - 5 * DAY, mark: 'Expires in 5 days', kind: 'expiring' },
      { now: after - DAY, mark: 'Expires in 1 day', kind: 'expiring' },
      { now: after, mark: 'Expires within a day', kind: 'expiring' },
      { now: after + 1000, mark: 'Expired', kind: 'expired' },
    ];
    for (const c of markCases) {
      await page.clock.setFixedTime(c.now);
      await page.getByRole('button', { name: 'Reload' }).click();
      const mark = alice.locator('.mark');
      await mark.filter({ hasText: c.mark }).waitFor();
      assert.equal(await mark.textContent(), c.mark, new Date(c.now).toISOString());
      assert.match(await alice.getAttribute('class'), new RegExp('\\b' + c.kind + '\\b'));
      if (c.kind === 'expired') {
        await shot('expired');
      }
    }

    // A certificate removed behind the page's back: the store's answer is
    // shown on its row, and a reload shows the empty store again.
    const aliceId = await alice.getAttribute('data-id');
    const direct = await fetch(host.url + 'certmgt/certificatePostRemove', {
      method: 'POST',
      headers: {
        'Content-Type': 'text/xml',
        Authorization: 'Basic ' + Buffer.from(credentials.username + ':' + credentials.password).toString('base64'),
      },
      body: '<remove certID="' + aliceId + '"/>',
    });
    assert.equal(direct.status, 200);
    assert.match(await direct.text(), /<remove status="0"\/>/);
    await page.getByRole('button', { name: 'Remove alice.example' }).click();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    const rowStatus = alice.locator('td.row-actions .status');
    await rowStatus.waitFor();
    assert.equal(await rowStatus.locator('span').textContent(), 'The certificate is no longer in the store.');
    assert.equal(await rowStatus.locator('small.code').textContent(), 'status -390111');
    await shot('already-removed');
    await page.getByRole('button', { name: 'Reload' }).click();
    await page.locator('#empty').waitFor();
    assert.equal(await rows.count(), 0);

    // A store that cannot be opened: the listing and an upload both say so.
    const blocker = path.join(work, 'not-a-directory');
    fs.writeFileSync(blocker, '');
    const broken = await startWithStore(path.join(blocker, 'store.db'));
    await page.goto(broken.url);
    const listStatus = page.locator('#list-status.error');
    await listStatus.waitFor();
    assert.equal(await listStatus.locator('span').textContent(), 'The certificate store is not available.');
    assert.equal(await listStatus.locator('small.code').textContent(), 'answer <info>');
    assert.equal(await page.locator('#count').textContent(), '');
    await upload(material.ca.file);
    assert.equal(await addStatus.locator('span').textContent(), 'The certificate store is not available.');
    assert.equal(await addStatus.locator('small.code').textContent(), 'status -375200');
    await shot('store-unavailable');

    // Credentials in the address: the browser loads the page but refuses
    // its requests; the page says why and which address to open instead.
    const withCredentials = new URL(host.url);
    withCredentials.username = credentials.username;
    withCredentials.password = credentials.password;
    const addressContext = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE });
    page = await addressContext.newPage();
    await page.goto(withCredentials.href);
    await page.locator('#list-status.error').waitFor();
    assert.equal(await page.locator('#list-status span').textContent(),
                 'This page\'s address holds a user name and password, and the browser refuses to ' +
                 'send requests from such an address. Open ' + host.url + ' instead and sign in ' +
                 'when the browser asks.');
    assert.doesNotMatch(await page.locator('body').textContent(), new RegExp(credentials.password));
    await shot('credentials-in-address');
    await addressContext.close();


    // Names: a root without a common name goes by its unit, one with only an
    // alternative name by that, in the Issuer column too; white space shows.
    // The filter finds fingerprints with and without colons, and alternative names.
    page = await context.newPage();
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    const names = makeNameMaterial(work);
    const named = await startWithStore(path.join(work, 'names.db'));
    await page.goto(named.url);
    await page.locator('#empty').waitFor();
    const namedRows = page.locator('#rows tr.certificate');
    for (const file of Object.values(names)) {
      await page.getByLabel('Certificate file').setInputFiles(file);
      await page.getByRole('button', { name: 'Add certificate' }).click();
      await page.locator('#add-status.ok').waitFor();
    }
    assert.equal(await namedRows.count(), Object.keys(names).length);
    const named_ = (text) => namedRows.filter({ has: page.locator('.subject .cn', { hasText: text }) });
    assert.equal(await named_('Unit Only').locator('.issuer').textContent(), 'Unit Only');
    assert.equal(await named_('Unit Only').locator('.subject .o').textContent(), 'No Name Org');
    assert.equal(await named_('san-only.example').locator('.issuer').textContent(), 'san-only.example');
    const shownNames = await namedRows.locator('.subject .cn').allTextContents();
    for (const expected of ['two\u00B7\u00B7spaces', '\u00B7leading', 'tab\u21E5here']) {
      assert.ok(shownNames.includes(expected), expected + ' not among ' + JSON.stringify(shownNames));
    }
    const sanFingerprint = new X509Certificate(fs.readFileSync(names.sanonly)).fingerprint256;
    const namedFilter = page.getByLabel('Filter');
    for (const text of [sanFingerprint, sanFingerprint.replace(/:/g, '').toLowerCase(), 'san-only', '192.0.2.9']) {
      await namedFilter.fill(text);
      assert.deepEqual(await namedRows.filter({ visible: true }).locator('.subject .cn').allTextContents(),
                       ['san-only.example'], 'filter ' + text);
    }
    await namedFilter.fill('');
    await shot('names');

    // Dates stay on one line at 1280 px; at 400 px the removal dialog wraps
    // the 400-character name.
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const time of await page.locator('#rows td.date time').all()) {
      assert.equal(await time.evaluate((t) => t.getClientRects().length), 1, await time.textContent());
    }
    await page.setViewportSize({ width: 400, height: 800 });
    await page.getByRole('button', { name: 'Remove ' + 'a'.repeat(400) }).click();
    const longDialog = page.getByRole('dialog');
    await longDialog.waitFor();
    assert.ok(await longDialog.evaluate((d) => d.scrollWidth <= d.clientWidth && d.getBoundingClientRect().right <= 400),
              'the removal dialog runs off a 400 px screen');
    await shot('long-name-dialog');
    await page.keyboard.press('Escape');
    await longDialog.waitFor({ state: 'hidden' });
    await page.setViewportSize({ width: 1100, height: 760 });

    // 2,000 certificates: a keystroke in Filter, a sort and clearing the
    // filter, each timed from the change to the frame that shows it.
    const database = path.join(work, 'names.db');
    execFileSync('sqlite3', [database, `
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000 - (SELECT count(*) FROM certificate))
      INSERT INTO certificate (id, type, fingerprint, der, version, not_before, not_after, signature_type, serial,
        issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou,
        subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou)
      SELECT randomblob(16), type, randomblob(32), der, version, not_before, not_after, signature_type, serial,
        issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou,
        'bulk ' || i, subject_c, subject_st, subject_l, 'Bulk Org ' || (i % 37), subject_ou
      FROM certificate, n WHERE certificate.seq = (SELECT min(seq) FROM certificate);
      INSERT INTO certificate_details (certificate_seq, format, record)
      SELECT c.seq, d.format, d.record FROM certificate c, certificate_details d
      WHERE d.certificate_seq = (SELECT min(seq) FROM certificate)
        AND c.seq NOT IN (SELECT certificate_seq FROM certificate_details);`]);
    await page.getByRole('button', { name: 'Reload' }).click();
    // The first answer after the change evaluates every certificate's issuer
    // and verification again, which takes seconds in the sanitizer build on
    // a busy machine.
    await page.locator('#count', { hasText: '2000 certificates' }).waitFor({ timeout: 120000 });
    const timings = { keystroke: [], sort: [], clear: [] };
    for (let round = 0; round < 5; round += 1) {
      for (const text of ['b', 'u', 'l', 'k', ' ', '1']) {
        timings.keystroke.push(await timeFrame(page, { kind: 'type', text }));
      }
      assert.match(await page.locator('#count').textContent(), /^[0-9]+ of 2000 certificates shown$/);
      timings.clear.push(await timeFrame(page, { kind: 'clear' }));
      assert.equal(await page.locator('#count').textContent(), '2000 certificates');
      timings.sort.push(await timeFrame(page, { kind: 'sort', key: round % 2 ? 'subject' : 'notAfter' }));
    }
    // The rows after the first screenful follow in batches; all of them, in order.
    await page.getByRole('button', { name: 'Subject' }).click();
    assert.equal(await page.locator('th[data-key="subject"]').getAttribute('aria-sort'), 'ascending');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr.certificate:not([hidden])').length === 2000);
    const shownOrder = await page.locator('#rows tr.certificate .subject .cn').allTextContents();
    const collator = new Intl.Collator(LOCALE, { sensitivity: 'base', numeric: true });
    assert.deepEqual(shownOrder, shownOrder.slice().sort((a, b) => collator.compare(a, b)),
                     'rows out of order after batching');
    console.log('web page: 2000 certificates, median ms from change to frame: keystroke ' +
                median(timings.keystroke).toFixed(1) + ', sort ' + median(timings.sort).toFixed(1) +
                ', clear ' + median(timings.clear).toFixed(1));
    await shot('two-thousand');

    assert.deepEqual(problems, []);
    const left = fs.readdirSync(uploads, { recursive: true }).filter((name) =>
      fs.statSync(path.join(uploads, name)).isFile());
    assert.deepEqual(left, [], 'upload files left behind');
  } catch (error) {
    if (page) {
      await page.screenshot({ path: path.join(ARTIFACTS, 'failure.png'), fullPage: true }).catch(() => {});
    }
    for (const started of hosts) {
      console.error('host log:\n' + started.log());
    }
    throw error;
  } finally {
    await browser.close();
    const codes = [];
    for (const started of hosts) {
      codes.push(await stopHost(started));
    }
    fs.rmSync(work, { recursive: true, force: true });
    assert.deepEqual(codes, hosts.map(() => 0), 'wshost exit statuses');
  }
  console.log('web page: all steps passed; screenshots in ' + ARTIFACTS);
}

main().catch((error) => {
  console.error(error && error.stack || error);
  process.exitCode = 1;
});
