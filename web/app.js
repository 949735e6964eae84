'use strict';

// Everything a certificate or the service says reaches the page through
// textContent or an attribute value, never through markup: a subject name
// is chosen by whoever made the certificate.
(function () {
  // Relative, so that the page keeps working when a proxy mounts the host
  // below a path of its own.
  const SERVICE = 'certmgt/';
  // The details plug-in beside it: fingerprints, alternative names, keys,
  // chains, verification and the PEM download. The page works without it.
  const INFO = 'certinfo/';
  // The host bounds the time a request may take only by the size of its
  // body; the page must not wait forever on a stuck connection.
  const REQUEST_TIMEOUT_MS = 60000;
  const DAY_MS = 24 * 60 * 60 * 1000;
  const EXPIRY_WARNING_DAYS = 30;
  // Names the upload's request document refers to. They are fixed instead of
  // the chosen files' names, which may hold characters the service's locale
  // cannot represent, and which may be the same for the certificate and key.
  const CERT_UPLOAD_NAME = 'certificate';
  const KEY_UPLOAD_NAME = 'key';

  const STATUS_TEXT = new Map([
    // The plug-in's own statuses.
    [-201380, 'The service does not know this request.'],
    [-375200, 'The certificate store is not available.'],
    [-375201, 'The uploaded files did not match the request: the certificate or key file is missing, or one too many was sent.'],
    [-200467, 'The request reached the service without its data.'],
    [-1967362027, 'The service could not read the request as XML.'],
    [-201039, 'The upload request is incomplete: it lacks the certificate file, the key file or the password.'],
    [-2147467259, 'The service could not carry out the request.'],
    [-2147024882, 'The service ran out of memory.'],
    [-1967361998, 'The certificate identifier is not valid.'],
    [-1967362041, 'A value was out of range for the service.'],
    [-1967362033, 'The service was given an invalid argument.'],
    [-1967361996, 'A text could not be converted to the service\'s character set.'],
    [-1967362012, 'The service\'s character set is not available.'],
    // The host's results, handed on by the plug-in.
    [-67303, 'The request reached the service without a body.'],
    [-67301, 'The host lost track of the request.'],
    [-67302, 'The host refused a malformed value from the service.'],
    [-67304, 'The host could not hold the request\'s data.'],
    [67201, 'The host delivered the request only in part.'],
    // The certificate store's statuses.
    [-390101, 'The store could not read the uploaded file.'],
    [-390102, 'The file is larger than the store accepts (1 MiB).'],
    [-390103, 'The certificate file does not hold a certificate.'],
    [-390104, 'The certificate file holds more than one certificate; add them one at a time.'],
    [-390105, 'This certificate is already in the store.'],
    [-390106, 'The key file could not be read as a private key.'],
    [-390107, 'The password does not open the private key.'],
    [-390108, 'The key file holds no private key.'],
    [-390109, 'The private key does not belong to the certificate.'],
    [-390110, 'A private key needs its password: enter the password of the key.'],
    [-390111, 'The certificate is no longer in the store.'],
    [-390112, 'The certificate store\'s database failed; nothing was changed.'],
    [-390113, 'The key file asks for more key-derivation work than the store allows.'],
    [-390199, 'The certificate store failed internally.'],
  ]);

  const HTTP_TEXT = new Map([
    [400, 'The host could not read the request.'],
    [401, 'The host did not accept your user name and password. Reload the page to sign in again.'],
    [403, 'The host refused the request: it did not come from this page\'s own address.'],
    [404, 'The certificate service is not mounted on this host.'],
    [405, 'The host does not take this kind of request here.'],
    [413, 'The request is larger than the host accepts: choose smaller files.'],
    [414, 'The request address is longer than the host accepts.'],
    [429, 'Too many requests: wait a moment and try again.'],
    [431, 'The request\'s headers are larger than the host accepts.'],
    [500, 'The service answered nothing.'],
    [503, 'The host is busy: try again in a moment.'],
  ]);

  class Failure extends Error {
    constructor(sentence, code, unanswered) {
      super(sentence);
      this.sentence = sentence;
      this.code = code;
      // The connection ended without an HTTP answer (not a timeout).
      this.unanswered = Boolean(unanswered);
    }
  }

  function statusFailure(status) {
    const known = STATUS_TEXT.get(status);
    return new Failure(known || 'The service reported a failure it did not explain.',
                       'status ' + status);
  }

  function httpFailure(status) {
    const known = HTTP_TEXT.get(status);
    return new Failure(known || 'The host answered with an error.', 'HTTP ' + status);
  }

  // A page opened as http://user:password@host/ cannot send a request at
  // all: the browser refuses fetch from an address that holds credentials.
  // document.URL keeps them where location.href no longer shows them.
  function credentialsInAddress() {
    const address = new URL(document.URL);
    if (!address.username && !address.password) {
      return null;
    }
    address.username = '';
    address.password = '';
    return new Failure('This page\'s address holds a user name and password, and the browser ' +
                       'refuses to send requests from such an address. Open ' + address.href +
                       ' instead and sign in when the browser asks.', '');
  }

  // One request to a plug-in at `url`. Resolves with the response and its
  // body as text, rejects with a Failure when no HTTP success came back.
  async function fetchAnswer(url, init, asBlob) {
    const refused = credentialsInAddress();
    if (refused) {
      throw refused;
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    let response;
    let body;
    try {
      response = await fetch(url, Object.assign({
        cache: 'no-store',
        credentials: 'same-origin',
        redirect: 'error',
        signal: controller.signal,
      }, init));
      body = asBlob ? await response.blob() : await response.text();
    } catch (error) {
      if (controller.signal.aborted) {
        throw new Failure('The host did not answer in time.', '');
      }
      throw new Failure('The host could not be reached.', '', true);
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) {
      throw httpFailure(response.status);
    }
    return { response, body };
  }

  // The root element of an answer whose status is 0; a Failure otherwise.
  function answerRoot(text, httpStatus) {
    const documentNode = new DOMParser().parseFromString(text, 'application/xml');
    const root = documentNode.documentElement;
    const status = root ? root.getAttribute('status') : null;
    if (documentNode.getElementsByTagName('parsererror').length > 0 || status === null ||
        !/^-?[0-9]+$/.test(status)) {
      throw new Failure('The answer of the service could not be read.', 'HTTP ' + httpStatus);
    }
    const code = Number(status);
    if (code !== 0) {
      throw statusFailure(code);
    }
    return root;
  }

  // One request to the certificate plug-in.
  async function call(handler, body, contentType) {
    const init = { method: 'POST', body: body };
    if (contentType) {
      init.headers = { 'Content-Type': contentType };
    }
    const { response, body: text } = await fetchAnswer(SERVICE + handler, init);
    return answerRoot(text, response.status);
  }

  // One GET of the details plug-in, with the identifier when one is given.
  async function callInfo(handler, id) {
    const query = id ? '?certID=' + encodeURIComponent(id) : '';
    const { response, body } = await fetchAnswer(INFO + handler + query, { method: 'GET' });
    return answerRoot(body, response.status);
  }

  // The PEM of one certificate (with its chain) and the file name the
  // service offers for it.
  async function fetchPem(id) {
    const { response, body } = await fetchAnswer(INFO + 'certificateGetPEM?certID=' + encodeURIComponent(id),
                                                 { method: 'GET' }, true);
    if ((response.headers.get('Content-Type') || '').split(';')[0] !== 'application/x-pem-file') {
      answerRoot(await body.text(), response.status);
      throw new Failure('The answer of the service could not be read.', 'HTTP ' + response.status);
    }
    const disposition = response.headers.get('Content-Disposition') || '';
    const match = /filename="([A-Za-z0-9._-]+)"/.exec(disposition);
    return { blob: body, fileName: match ? match[1] : 'certificate.pem' };
  }

  // For an XML attribute value in double quotes. Tab, line feed and carriage
  // return go as character references, or the parser's attribute-value
  // normalisation would turn them into spaces and change a password.
  function xmlAttribute(value) {
    return String(value).replace(/[&<>"\t\n\r]/g, (c) => '&#' + c.charCodeAt(0) + ';');
  }

  function childElement(parent, name) {
    for (let node = parent ? parent.firstElementChild : null; node; node = node.nextElementSibling) {
      if (node.localName === name) {
        return node;
      }
    }
    return null;
  }

  function nameOf(element) {
    const name = {};
    for (const part of ['cn', 'c', 'st', 'l', 'o', 'ou']) {
      const child = childElement(element, part);
      name[part] = child ? child.textContent : '';
    }
    return name;
  }

  // The store writes UTC instants as YYYY-MM-DDTHH:MM:SSZ. Anything else is
  // shown as it came.
  function parseInstant(text) {
    const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$/.exec(text);
    if (!match) {
      return null;
    }
    const [, y, mo, d, h, mi, s] = match.map(Number);
    const date = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function childElements(parent, name) {
    const found = [];
    for (let node = parent ? parent.firstElementChild : null; node; node = node.nextElementSibling) {
      if (node.localName === name) {
        found.push(node);
      }
    }
    return found;
  }

  function usagesOf(element) {
    return element ? {
      critical: element.getAttribute('critical') === 'yes',
      items: childElements(element, 'usage').map((u) => u.textContent),
    } : null;
  }

  function distinguishedName(element) {
    return {
      dn: element ? element.getAttribute('dn') || '' : '',
      attributes: childElements(element, 'attribute').map((a) => [a.getAttribute('name') || '', a.textContent]),
    };
  }

  // One "certificate" element of the details plug-in's answer.
  function detailsOf(element) {
    const get = (name) => element.getAttribute(name) || '';
    const names = childElement(element, 'alternativeNames');
    const key = childElement(element, 'key');
    const constraints = childElement(element, 'basicConstraints');
    const ids = childElement(element, 'keyIdentifiers');
    const findings = childElement(element, 'findings');
    return {
      sha256: get('sha256'),
      sha1: get('sha1'),
      subject: distinguishedName(childElement(element, 'subject')),
      issuer: distinguishedName(childElement(element, 'issuer')),
      alternativeNames: childElements(names, 'name').map((n) => [n.getAttribute('type') || '', n.textContent]),
      alternativeNamesCritical: names ? names.getAttribute('critical') === 'yes' : false,
      key: key ? { algorithm: key.getAttribute('algorithm') || '', bits: key.getAttribute('bits') || '',
                   curve: key.getAttribute('curve') || '' } : null,
      keyUsage: usagesOf(childElement(element, 'keyUsage')),
      extendedKeyUsage: usagesOf(childElement(element, 'extendedKeyUsage')),
      basicConstraints: constraints ? {
        critical: constraints.getAttribute('critical') === 'yes',
        ca: constraints.getAttribute('ca') === 'yes',
        pathLength: constraints.getAttribute('pathLength') || '',
      } : null,
      subjectKeyId: ids ? ids.getAttribute('subject') || '' : '',
      authorityKeyId: ids ? ids.getAttribute('authority') || '' : '',
      privateKey: get('privateKey') === 'yes',
      chain: childElements(childElement(element, 'chain'), 'certificate').map((c) => ({
        subject: c.getAttribute('subject') || '', sha256: c.getAttribute('sha256') || '',
        notAfter: c.getAttribute('notAfter') || '',
      })),
      findings: childElements(findings, 'finding').map((f) => f.textContent),
      selfSigned: get('selfSigned') === 'yes',
      issuerId: get('issuerID'),
      verified: get('verified') === 'yes',
      verifyError: get('verifyError'),
      verifyErrorDepth: get('verifyErrorDepth'),
    };
  }

  function certificateOf(element) {
    const get = (name) => element.getAttribute(name) || '';
    const notBefore = get('notBefore');
    const notAfter = get('notAfter');
    return {
      id: get('certID'),
      type: get('type'),
      version: get('version'),
      serial: get('serialNumber'),
      signature: get('signatureType'),
      notBeforeText: notBefore,
      notAfterText: notAfter,
      notBefore: parseInstant(notBefore),
      notAfter: parseInstant(notAfter),
      issuer: nameOf(childElement(element, 'issuer')),
      subject: nameOf(childElement(element, 'subject')),
      details: null,
    };
  }

  const TYPE_TEXT = { trusted: 'Trusted', client: 'Client', unknown: 'Unknown' };

  function typeText(type) {
    return Object.prototype.hasOwnProperty.call(TYPE_TEXT, type) ? TYPE_TEXT[type] : type;
  }

  // What an administrator is warned of beside the validity, in words.
  const FINDING_TEXT = {
    'weak-rsa-key': 'Weak key',
    'sha1-signature': 'SHA-1 signature',
    'md5-signature': 'MD5 signature',
    'version-1-ca': 'Version 1 CA',
  };
  const FINDING_DETAIL = {
    'expired': 'Expired',
    'not-yet-valid': 'Not yet valid',
    'weak-rsa-key': 'RSA key shorter than 2048 bits',
    'sha1-signature': 'Signed with SHA-1',
    'md5-signature': 'Signed with MD5',
    'version-1-ca': 'A version 1 certificate used as a CA',
  };

  // A certificate goes by its common name, else its first alternative name,
  // else its unit or organisation: never by a blank.
  function subjectText(certificate) {
    const firstName = certificate.details && certificate.details.alternativeNames.length > 0
      ? certificate.details.alternativeNames[0][1] : '';
    return certificate.subject.cn || firstName || certificate.subject.ou || certificate.subject.o ||
        '(no name)';
  }

  // The issuer the same way: its common name, else the stored issuer's or,
  // for a self-signed certificate, its own name, else its unit or organisation.
  function issuerText(certificate) {
    if (certificate.issuer.cn) {
      return certificate.issuer.cn;
    }
    const details = certificate.details;
    if (details && details.issuerId && state.byId.has(details.issuerId)) {
      return subjectText(state.byId.get(details.issuerId));
    }
    if (details && details.selfSigned) {
      return subjectText(certificate);
    }
    return certificate.issuer.ou || certificate.issuer.o || '—';
  }

  // Names may differ only in white space. Tabs, no-break spaces, and spaces
  // at either end or next to another space are drawn as visible marks, so
  // that "A  B", " A B" and "A\tB" do not pass for "A B".
  function visibleText(text) {
    const fragment = document.createDocumentFragment();
    let plain = '';
    const flush = () => {
      if (plain) {
        fragment.append(plain);
        plain = '';
      }
    };
    const mark = (symbol, label) => {
      flush();
      const span = element('span', 'ws', symbol);
      span.title = label;
      fragment.append(span);
    };
    const chars = Array.from(text);
    chars.forEach((c, i) => {
      if (c === '\t') {
        mark('\u21E5', 'tab');
      } else if (c === '\u00A0') {
        mark('\u237D', 'no-break space');
      } else if (c === ' ' && (i === 0 || i === chars.length - 1 || chars[i - 1] === ' ' || chars[i + 1] === ' ')) {
        mark('\u00B7', 'space');
      } else if (/[\u200B-\u200F\u2028-\u202E\u2060-\u2064\uFEFF]/.test(c)) {
        mark('\u2423', 'invisible character U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0'));
      } else {
        plain += c;
      }
    });
    flush();
    return fragment;
  }

  function visibleElement(tag, className, text) {
    const node = element(tag, className);
    node.append(visibleText(text));
    return node;
  }

  const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });
  const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'long' });

  function dateText(date, raw) {
    return date ? dateFormat.format(date) : raw;
  }

  // Validity relative to `now`: the words of the mark and its class.
  function validityMark(certificate, now) {
    const after = certificate.notAfter;
    const before = certificate.notBefore;
    if (after && after.getTime() < now) {
      return { text: 'Expired', kind: 'expired' };
    }
    if (before && before.getTime() > now) {
      return { text: 'Not yet valid', kind: 'pending' };
    }
    if (after && after.getTime() - now <= EXPIRY_WARNING_DAYS * DAY_MS) {
      const days = Math.max(0, Math.floor((after.getTime() - now) / DAY_MS));
      return {
        text: days === 0 ? 'Expires within a day' : days === 1 ? 'Expires in 1 day' : 'Expires in ' + days + ' days',
        kind: 'expiring',
      };
    }
    return null;
  }

  const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

  const SORT_KEYS = {
    type: (c) => typeText(c.type),
    subject: (c) => subjectText(c) + ' ' + c.subject.o,
    issuer: (c) => issuerText(c),
    notBefore: (c) => c.notBefore,
    notAfter: (c) => c.notAfter,
  };

  // Sort keys are worked out once per certificate and key, not once per
  // comparison: a sort of 2,000 makes some 22,000 comparisons.
  function sortValue(entry, key) {
    if (!(key in entry.sortValues)) {
      entry.sortValues[key] = SORT_KEYS[key](entry.certificate);
    }
    return entry.sortValues[key];
  }

  function compareBy(key, ascending) {
    const direction = ascending ? 1 : -1;
    return (a, b) => {
      const x = sortValue(a, key);
      const y = sortValue(b, key);
      // Certificates without a readable date go last either way round.
      if (x === null || y === null) {
        return x === y ? 0 : x === null ? 1 : -1;
      }
      return direction * (x instanceof Date ? x.getTime() - y.getTime() : collator.compare(x, y));
    };
  }

  const state = {
    certificates: [],
    byId: new Map(),
    loaded: false,
    sortKey: 'subject',
    sortAscending: true,
    filter: '',
    expanded: new Set(),
    highlightId: '',
    twinId: '',
    rowFailure: null,
    pendingRemoval: null,
    uploading: false,
    listGeneration: 0,
  };

  // What the table shows, kept between redraws: one entry per certificate
  // with its rows, built once per listing, and the order and filter they are
  // shown in. A keystroke, a sort or clearing the filter then only hides,
  // shows or moves rows that exist, instead of building every row again.
  const view = {
    entries: new Map(),  // id -> { certificate, row, detailsRow, haystack, sortValues, shown }
    order: [],           // entries in the order of the table's rows
    placing: 0,          // the timer of the rows still to be placed
    placingGeneration: 0,
    sortKey: null,
    sortAscending: null,
    now: 0,
  };

  const $ = (id) => document.getElementById(id);
  const ui = {
    form: $('add-form'),
    certFile: $('cert-file'),
    keyFile: $('key-file'),
    password: $('key-password'),
    addButton: $('add-button'),
    addStatus: $('add-status'),
    filter: $('filter'),
    reload: $('reload-button'),
    count: $('count'),
    listStatus: $('list-status'),
    empty: $('empty'),
    table: $('certificates'),
    rows: $('rows'),
    headers: Array.from(document.querySelectorAll('#certificates th[data-key]')),
    dialog: $('confirm-remove'),
    dialogText: $('confirm-text'),
    dialogOk: $('confirm-ok'),
    dialogCancel: $('confirm-cancel'),
  };

  function showStatus(element, kind, sentence, code) {
    element.replaceChildren();
    element.className = 'status' + (kind ? ' ' + kind : '');
    if (!sentence) {
      return;
    }
    const text = document.createElement('span');
    text.textContent = sentence;
    element.append(text);
    if (code) {
      const small = document.createElement('small');
      small.className = 'code';
      small.textContent = code;
      element.append(' ', small);
    }
  }

  function showFailure(element, error) {
    if (error instanceof Failure) {
      showStatus(element, 'error', error.sentence, error.code);
    } else {
      showStatus(element, 'error', 'The page failed: ' + String(error && error.message || error), '');
    }
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  // Everything Filter looks through, lower-cased once per listing.
  // Fingerprints are there with and without their colons.
  function haystackOf(certificate) {
    const parts = [
      typeText(certificate.type), certificate.serial, certificate.id, certificate.signature,
      ...Object.values(certificate.subject), ...Object.values(certificate.issuer),
      subjectText(certificate), issuerText(certificate),
      dateText(certificate.notBefore, certificate.notBeforeText),
      dateText(certificate.notAfter, certificate.notAfterText),
    ];
    const details = certificate.details;
    if (details) {
      parts.push(details.sha256, details.sha256.replace(/:/g, ''), details.sha1, details.sha1.replace(/:/g, ''),
                 details.subject.dn, details.issuer.dn, ...details.alternativeNames.map((n) => n[1]),
                 ...details.findings.map((f) => FINDING_TEXT[f] || f));
    }
    return parts.join('\n').toLocaleLowerCase();
  }

  function filterWords() {
    return state.filter.toLocaleLowerCase().split(/\s+/).filter((w) => w.length > 0);
  }

  function matchesFilter(certificate, words) {
    return words.every((word) => haystackOf(certificate).includes(word));
  }

  function dateCell(label, date, raw) {
    const cell = element('td', 'date');
    cell.dataset.label = label;
    if (date) {
      const time = element('time', '', dateFormat.format(date));
      time.dateTime = date.toISOString();
      time.title = dateTimeFormat.format(date);
      cell.append(time);
    } else {
      cell.append(element('span', 'raw', raw || '—'));
    }
    return cell;
  }

  function nameLines(name) {
    const lines = [];
    for (const [key, label] of [['cn', 'Common name'], ['o', 'Organisation'], ['ou', 'Unit'],
                                ['l', 'Locality'], ['st', 'State'], ['c', 'Country']]) {
      if (name[key]) {
        lines.push(label + ': ' + name[key]);
      }
    }
    return lines.length > 0 ? lines : ['(empty)'];
  }

  const ATTRIBUTE_TEXT = {
    CN: 'Common name', O: 'Organisation', OU: 'Unit', L: 'Locality', ST: 'State', C: 'Country',
    emailAddress: 'E-mail address', serialNumber: 'Serial number', DC: 'Domain component',
  };

  function attributeLines(name) {
    return name.attributes.length > 0
      ? name.attributes.map(([key, value]) => (ATTRIBUTE_TEXT[key] || key) + ': ' + value)
      : ['(empty)'];
  }

  function critical(flag) {
    return flag ? ' (critical)' : '';
  }

  // A button that puts `text()` on the clipboard and says so beside it.
  function copyButton(label, what, text) {
    const wrapper = element('span', 'copy');
    const button = element('button', 'copy-button', 'Copy');
    button.type = 'button';
    button.setAttribute('aria-label', label);
    const said = element('span', 'copy-status');
    said.setAttribute('role', 'status');
    button.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(await text());
        said.textContent = what + ' copied.';
      } catch (error) {
        showFailure(said, error instanceof Failure ? error : new Failure('The browser did not allow copying.', ''));
      }
    });
    wrapper.append(button, ' ', said);
    return wrapper;
  }

  async function download(certificate, status) {
    try {
      const { blob, fileName } = await fetchPem(certificate.id);
      const url = URL.createObjectURL(blob);
      const link = element('a');
      link.href = url;
      link.download = fileName;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      showStatus(status, 'ok', 'Downloaded ' + fileName + '.', '');
    } catch (error) {
      showFailure(status, error);
    }
  }

  function detailsRow(certificate, rowId) {
    const row = element('tr', 'details');
    row.id = rowId;
    const cell = element('td');
    cell.colSpan = 6;
    const list = element('dl');
    const add = (term, lines, className, extra) => {
      list.append(element('dt', '', term));
      lines.forEach((line, index) => {
        const dd = visibleElement('dd', className || '', line);
        if (extra && index === 0) {
          dd.append(' ', extra);
        }
        list.append(dd);
      });
    };
    add('Serial number', [certificate.serial || '(none)'], 'mono');
    add('Identifier', [certificate.id], 'mono');
    const d = certificate.details;
    if (d) {
      add('SHA-256 fingerprint', [d.sha256], 'mono fingerprint',
          copyButton('Copy the SHA-256 fingerprint of ' + subjectText(certificate), 'Fingerprint',
                     async () => d.sha256));
      add('SHA-1 fingerprint', [d.sha1], 'mono');
    }
    add('Signature', [certificate.signature || '(unknown)']);
    add('Version', [certificate.version]);
    if (d) {
      add('Subject', [d.subject.dn || '(empty)'], 'dn');
      add('', attributeLines(d.subject), 'attribute');
      add('Issuer', [d.issuer.dn || '(empty)'], 'dn');
      add('', attributeLines(d.issuer), 'attribute');
      if (d.alternativeNames.length > 0) {
        add('Alternative names' + critical(d.alternativeNamesCritical),
            d.alternativeNames.map(([kind, value]) => kind + ': ' + value), 'alt-name');
      }
      if (d.key) {
        add('Public key', [d.key.algorithm + (d.key.bits ? ', ' + d.key.bits + ' bits' : '') +
                           (d.key.curve ? ', ' + d.key.curve : '')]);
      }
      if (d.keyUsage) {
        add('Key usage' + critical(d.keyUsage.critical), [d.keyUsage.items.join(', ') || '(none)']);
      }
      if (d.extendedKeyUsage) {
        add('Extended key usage' + critical(d.extendedKeyUsage.critical),
            [d.extendedKeyUsage.items.join(', ') || '(none)']);
      }
      if (d.basicConstraints) {
        add('Basic constraints' + critical(d.basicConstraints.critical),
            [(d.basicConstraints.ca ? 'CA' : 'Not a CA') +
             (d.basicConstraints.pathLength ? ', path length ' + d.basicConstraints.pathLength : '')]);
      }
      if (d.subjectKeyId) {
        add('Subject key identifier', [d.subjectKeyId], 'mono');
      }
      if (d.authorityKeyId) {
        add('Authority key identifier', [d.authorityKeyId], 'mono');
      }
      add('Private key', [d.privateKey ? 'Stored with it' : 'None stored']);
      if (d.chain.length > 0) {
        add('Chain', d.chain.map((c) => c.subject + ' (to ' + c.notAfter.slice(0, 10) + ')'), 'chain');
      }
      const issuer = d.issuerId && state.byId.get(d.issuerId);
      add('Issued by', [d.selfSigned ? 'Itself (self-signed)' : issuer ? subjectText(issuer) + ' (in the store)'
                                                                        : 'No certificate in the store'], 'issued-by');
      add('Verification', [d.verified ? 'Verifies against the trusted certificates'
                                      : 'Does not verify: ' + d.verifyError +
                                        (d.verifyErrorDepth && d.verifyErrorDepth !== '0'
                                          ? ' (at chain depth ' + d.verifyErrorDepth + ')' : '')], 'verification');
      if (d.findings.length > 0) {
        add('Findings', d.findings.map((f) => FINDING_DETAIL[f] || f), 'finding');
      }
    }
    add('Subject fields', nameLines(certificate.subject));
    add('Issuer fields', nameLines(certificate.issuer));
    add('Valid', [(certificate.notBefore ? dateTimeFormat.format(certificate.notBefore) : certificate.notBeforeText) +
                  ' to ' +
                  (certificate.notAfter ? dateTimeFormat.format(certificate.notAfter) : certificate.notAfterText)]);
    cell.append(list);
    if (d) {
      const actions = element('div', 'details-actions');
      const status = element('p', 'status');
      status.setAttribute('role', 'status');
      actions.append(copyButton('Copy the PEM of ' + subjectText(certificate), 'PEM', async () => {
        const { blob } = await fetchPem(certificate.id);
        return blob.text();
      }));
      const save = element('button', 'download-button', 'Download PEM');
      save.type = 'button';
      save.setAttribute('aria-label', 'Download the PEM of ' + subjectText(certificate));
      save.addEventListener('click', () => download(certificate, status));
      actions.append(save, status);
      cell.append(actions);
    }
    row.append(cell);
    return row;
  }

  function certificateRow(certificate, now) {
    const row = element('tr', 'certificate');
    row.dataset.id = certificate.id;
    const mark = validityMark(certificate, now);
    if (mark) {
      row.classList.add(mark.kind);
    }

    const type = element('td', 'type');
    type.dataset.label = 'Type';
    type.append(element('span', 'badge type-' + (TYPE_TEXT[certificate.type] ? certificate.type : 'unknown'),
                        typeText(certificate.type)));

    const subject = element('th', 'subject');
    subject.scope = 'row';
    subject.dataset.label = 'Subject';
    subject.append(visibleElement('span', 'cn', subjectText(certificate)));
    if (certificate.subject.o) {
      subject.append(visibleElement('span', 'o', certificate.subject.o));
    }
    const findings = certificate.details ? certificate.details.findings.filter((f) => FINDING_TEXT[f]) : [];
    for (const finding of findings) {
      subject.append(element('span', 'mark finding', FINDING_TEXT[finding]));
    }
    if (findings.length > 0) {
      row.classList.add('has-findings');
    }

    const issuer = visibleElement('td', 'issuer', issuerText(certificate));
    issuer.dataset.label = 'Issuer';

    const notAfter = dateCell('Valid to', certificate.notAfter, certificate.notAfterText);
    if (mark) {
      notAfter.append(' ', element('span', 'mark ' + mark.kind, mark.text));
    }

    const actions = element('td', 'row-actions');
    const detailsId = 'details-' + certificate.id.replace(/[^0-9A-Za-z-]/g, '');
    const details = element('button', 'details-button', 'Details');
    details.type = 'button';
    details.setAttribute('aria-expanded', 'false');
    details.setAttribute('aria-controls', detailsId);
    details.setAttribute('aria-label', 'Details of ' + subjectText(certificate));
    details.addEventListener('click', () => toggleDetails(certificate.id));
    const remove = element('button', 'remove-button danger', 'Remove');
    remove.type = 'button';
    remove.setAttribute('aria-label', 'Remove ' + subjectText(certificate));
    remove.addEventListener('click', () => askRemoval(certificate, remove));
    const buttons = element('div', 'row-buttons');
    buttons.append(details, remove);
    actions.append(buttons);

    row.append(type, subject, issuer,
               dateCell('Valid from', certificate.notBefore, certificate.notBeforeText),
               notAfter, actions);
    return row;
  }

  function entryOf(certificate) {
    return {
      certificate,
      row: certificateRow(certificate, view.now),
      detailsRow: null,
      haystack: haystackOf(certificate),
      sortValues: {},
      shown: true,
      failure: null,
    };
  }

  // Builds every row afresh: after a listing, and when the clock the
  // validity marks were drawn for has moved on.
  function rebuild() {
    view.now = Date.now();
    view.entries = new Map();
    for (const certificate of state.certificates) {
      view.entries.set(certificate.id, entryOf(certificate));
    }
    view.order = [];
    view.sortKey = null;
    ui.rows.replaceChildren();
  }

  function setExpanded(entry, expanded) {
    const button = entry.row.querySelector('.details-button');
    const subject = subjectText(entry.certificate);
    button.textContent = expanded ? 'Hide details' : 'Details';
    button.setAttribute('aria-expanded', String(expanded));
    button.setAttribute('aria-label', (expanded ? 'Hide details of ' : 'Details of ') + subject);
    if (expanded && !entry.detailsRow) {
      entry.detailsRow = detailsRow(entry.certificate, button.getAttribute('aria-controls'));
    }
    if (expanded && entry.row.isConnected) {
      entry.row.after(entry.detailsRow);
      entry.detailsRow.hidden = entry.row.hidden;
    } else if (!expanded && entry.detailsRow) {
      entry.detailsRow.remove();
    }
  }

  function setRowFailure(entry, error) {
    const actions = entry.row.querySelector('td.row-actions');
    const old = actions.querySelector('.status');
    if (old) {
      old.remove();
    }
    if (error) {
      const status = element('p', 'status');
      status.setAttribute('role', 'status');
      showFailure(status, error);
      actions.append(status);
    }
  }

  // Rows go into the table in batches after a new order: the first batch
  // holds the first rows the filter shows, enough to fill a screen, and the
  // rest follow a batch per task, so a sort shows its result at once however
  // many rows there are. Re-inserted rows cost the browser far more than
  // rows hidden or shown in place.
  const FIRST_SHOWN_ROWS = 60;
  const BATCH_ROWS = 400;

  function placeRows(words, complete) {
    clearTimeout(view.placing);
    view.placingGeneration += 1;
    ui.rows.replaceChildren();
    let next = 0;
    const place = (limit, countShown) => {
      const fragment = document.createDocumentFragment();
      let placed = 0;
      while (next < view.order.length && placed < limit) {
        const entry = view.order[next++];
        fragment.append(entry.row);
        if (entry.detailsRow && state.expanded.has(entry.certificate.id)) {
          fragment.append(entry.detailsRow);
        }
        if (!countShown || words.every((word) => entry.haystack.includes(word))) {
          placed += 1;
        }
      }
      ui.rows.append(fragment);
    };
    place(complete ? Infinity : FIRST_SHOWN_ROWS, true);
    // Each batch after a frame has been drawn, so the first one shows alone.
    const generation = ++view.placingGeneration;
    const later = () => requestAnimationFrame(() => {
      view.placing = setTimeout(() => {
        if (generation === view.placingGeneration) {
          place(BATCH_ROWS, false);
          if (next < view.order.length) {
            later();
          }
        }
      }, 0);
    });
    if (next < view.order.length) {
      later();
    }
  }

  // Brings the table to the state's order, filter, highlight and expanded
  // rows, touching only the rows whose part of that changed. `complete`
  // places every row now, for a caller that scrolls to one.
  function render(complete) {
    const words = filterWords();
    if (view.sortKey !== state.sortKey || view.sortAscending !== state.sortAscending ||
        view.order.length !== view.entries.size) {
      view.order = Array.from(view.entries.values()).sort(compareBy(state.sortKey, state.sortAscending));
      view.sortKey = state.sortKey;
      view.sortAscending = state.sortAscending;
      placeRows(words, complete === true);
    } else if (complete === true && ui.rows.childElementCount < view.order.length) {
      placeRows(words, true);
    }
    let shownCount = 0;
    for (const entry of view.order) {
      const id = entry.certificate.id;
      const shown = words.every((word) => entry.haystack.includes(word));
      if (shown !== entry.shown || entry.row.hidden === shown) {
        entry.shown = shown;
        entry.row.hidden = !shown;
        if (entry.detailsRow) {
          entry.detailsRow.hidden = !shown;
        }
      }
      shownCount += shown ? 1 : 0;
      const expanded = state.expanded.has(id);
      if (expanded !== (entry.row.querySelector('.details-button').getAttribute('aria-expanded') === 'true')) {
        setExpanded(entry, expanded);
      }
      entry.row.classList.toggle('new', id === state.highlightId);
      entry.row.classList.toggle('twin', id === state.twinId);
      const failure = state.rowFailure && state.rowFailure.id === id ? state.rowFailure.error : null;
      if (failure !== entry.failure) {
        entry.failure = failure;
        setRowFailure(entry, failure);
      }
    }

    for (const header of ui.headers) {
      const active = header.dataset.key === state.sortKey;
      header.setAttribute('aria-sort', active ? (state.sortAscending ? 'ascending' : 'descending') : 'none');
    }

    const total = state.certificates.length;
    const noun = total === 1 ? 'certificate' : 'certificates';
    if (!state.loaded) {
      ui.count.textContent = '';
    } else if (words.length > 0) {
      ui.count.textContent = shownCount + ' of ' + total + ' ' + noun + ' shown';
    } else {
      ui.count.textContent = total + ' ' + noun;
    }

    ui.table.hidden = shownCount === 0;
    if (state.loaded && total === 0) {
      ui.empty.textContent = 'The store holds no certificates. Add one above.';
      ui.empty.hidden = false;
    } else if (state.loaded && shownCount === 0) {
      ui.empty.textContent = 'No certificate matches the filter.';
      ui.empty.hidden = false;
    } else {
      ui.empty.hidden = true;
    }
  }

  function toggleDetails(id) {
    if (state.expanded.has(id)) {
      state.expanded.delete(id);
    } else {
      state.expanded.add(id);
    }
    render();
    focusRowButton(id, '.details-button');
  }

  function focusRowButton(id, selector) {
    const entry = view.entries.get(id);
    if (entry) {
      entry.row.querySelector(selector).focus();
    }
  }

  // The details of every certificate by identifier; an empty map when the
  // details plug-in is not there, with the reason in `failure`.
  async function loadDetails() {
    const details = new Map();
    try {
      const root = await callInfo('certificateGetAllDetails');
      for (const node of childElements(root, 'certificate')) {
        details.set(node.getAttribute('certID') || '', detailsOf(node));
      }
      return { details, failure: null };
    } catch (error) {
      return { details, failure: error };
    }
  }

  // Fetches the listing and the details and redraws. Only the newest of
  // overlapping loads is shown, so a slow answer cannot overwrite a newer one.
  async function reload() {
    const generation = ++state.listGeneration;
    ui.table.setAttribute('aria-busy', 'true');
    try {
      const detailsLoad = loadDetails();
      const root = await call('certificateGetInfo', null, '');
      const { details, failure } = await detailsLoad;
      if (generation !== state.listGeneration) {
        return false;
      }
      if (root.localName !== 'certificates') {
        // The plug-in keeps its prepared root when the store handed out no
        // repository, and still answers status 0.
        throw new Failure(STATUS_TEXT.get(-375200), 'answer <' + root.localName + '>');
      }
      const certificates = [];
      for (let node = root.firstElementChild; node; node = node.nextElementSibling) {
        if (node.localName === 'certificate') {
          const certificate = certificateOf(node);
          certificate.details = details.get(certificate.id) || null;
          certificates.push(certificate);
        }
      }
      state.certificates = certificates;
      state.byId = new Map(certificates.map((c) => [c.id, c]));
      state.loaded = true;
      state.expanded = new Set([...state.expanded].filter((id) => state.byId.has(id)));
      if (failure && certificates.length > 0) {
        showStatus(ui.listStatus, 'error', 'Fingerprints and other details are not available: ' +
                   failure.sentence, failure.code);
      } else {
        showStatus(ui.listStatus, '', '', '');
      }
      rebuild();
      render();
      return true;
    } catch (error) {
      if (generation === state.listGeneration) {
        showFailure(ui.listStatus, error);
      }
      return false;
    } finally {
      if (generation === state.listGeneration) {
        ui.table.removeAttribute('aria-busy');
      }
    }
  }

  function uploadRequest(withKey, password) {
    let xml = '<upload certfile="' + CERT_UPLOAD_NAME + '"';
    if (!withKey) {
      return xml + '/>';
    }
    xml += '><private keyfile="' + KEY_UPLOAD_NAME + '" password="' + xmlAttribute(password) + '"/></upload>';
    return xml;
  }

  // The SHA-256 fingerprint of the first certificate in a PEM or DER file,
  // as the store writes fingerprints; null when it cannot be worked out here.
  async function fileFingerprint(file) {
    if (!window.crypto || !window.crypto.subtle) {
      return null;
    }
    let bytes = new Uint8Array(await file.arrayBuffer());
    const text = new TextDecoder('latin1').decode(bytes);
    const pem = /-----BEGIN (?:X509 )?CERTIFICATE-----([A-Za-z0-9+/=\s]+)-----END (?:X509 )?CERTIFICATE-----/.exec(text);
    if (pem) {
      try {
        bytes = Uint8Array.from(atob(pem[1].replace(/\s+/g, '')), (c) => c.charCodeAt(0));
      } catch (error) {
        return null;
      }
    } else if (text.includes('-----BEGIN')) {
      return null;
    }
    const digest = new Uint8Array(await window.crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(':');
  }

  // The stored certificate an upload was refused for, shown and marked.
  async function showTwin(file) {
    const fingerprint = await fileFingerprint(file).catch(() => null);
    const twin = fingerprint && state.certificates.find((c) => c.details && c.details.sha256 === fingerprint);
    if (!twin) {
      return null;
    }
    state.twinId = twin.id;
    if (!matchesFilter(twin, filterWords())) {
      state.filter = '';
      ui.filter.value = '';
    }
    render(true);
    view.entries.get(twin.id).row.scrollIntoView({ block: 'nearest' });
    return twin;
  }

  async function upload(event) {
    event.preventDefault();
    if (state.uploading) {
      return;
    }
    const cert = ui.certFile.files[0];
    const key = ui.keyFile.files[0];
    if (!cert) {
      showStatus(ui.addStatus, 'error', 'Choose a certificate file first.', '');
      ui.certFile.setAttribute('aria-invalid', 'true');
      ui.certFile.focus();
      return;
    }
    ui.certFile.removeAttribute('aria-invalid');
    const body = new FormData();
    body.append('request', uploadRequest(Boolean(key), ui.password.value));
    body.append('certificate', cert, CERT_UPLOAD_NAME);
    if (key) {
      body.append('key', key, KEY_UPLOAD_NAME);
    }
    // Not `disabled`: that would throw the keyboard focus off the button.
    state.uploading = true;
    ui.addButton.setAttribute('aria-disabled', 'true');
    ui.form.setAttribute('aria-busy', 'true');
    showStatus(ui.addStatus, 'pending', 'Adding ' + cert.name + '…', '');
    state.twinId = '';
    render();
    try {
      // FormData makes the browser write the multipart boundary itself.
      const root = await call('certificateUploadCertificate', body, '');
      const id = root.getAttribute('certID') || '';
      announceChange();
      ui.form.reset();
      state.highlightId = id;
      state.rowFailure = null;
      await reload();
      const added = state.certificates.find((c) => c.id === id);
      if (added && !matchesFilter(added, filterWords())) {
        state.filter = '';
        ui.filter.value = '';
        render();
      }
      showStatus(ui.addStatus, 'ok', added ? 'Added ' + subjectText(added) + '.' : 'Added the certificate.', '');
      render(true);
      const entry = view.entries.get(id);
      if (entry) {
        entry.row.scrollIntoView({ block: 'nearest' });
      }
    } catch (error) {
      let shown = error;
      // A host that refuses a body before reading it closes the connection,
      // and the browser may then report no answer rather than the refusal.
      // If the host still answers a listing, that is what happened.
      if (error instanceof Failure && error.unanswered && await reload()) {
        shown = new Failure('The host closed the connection without reading the files, as it does when they are larger than it accepts.',
                            'connection closed');
      }
      const twin = error instanceof Failure && error.code === 'status -390105' ? await showTwin(cert) : null;
      if (twin) {
        shown = new Failure('This certificate is already in the store as “' + subjectText(twin) +
                            '”, marked in the table.', error.code);
      }
      showFailure(ui.addStatus, shown);
    } finally {
      state.uploading = false;
      ui.addButton.removeAttribute('aria-disabled');
      ui.form.removeAttribute('aria-busy');
    }
  }

  function describe(certificate) {
    let text = '“' + subjectText(certificate) + '”';
    if (certificate.subject.o) {
      text += ' of ' + certificate.subject.o;
    }
    const issuer = issuerText(certificate);
    if (issuer !== '—') {
      text += ', issued by ' + issuer + ' and';
    }
    text += ' valid to ' + dateText(certificate.notAfter, certificate.notAfterText);
    return text;
  }

  function askRemoval(certificate, button) {
    state.pendingRemoval = { certificate: certificate, button: button };
    ui.dialogText.replaceChildren(visibleText('The certificate ' + describe(certificate) +
        ', will be removed from the store. This cannot be undone.'));
    ui.dialog.showModal();
    // Start on the harmless choice so that a stray Enter keeps the certificate.
    ui.dialogCancel.focus();
  }

  function closeDialog() {
    const pending = state.pendingRemoval;
    state.pendingRemoval = null;
    if (ui.dialog.open) {
      ui.dialog.close();
    }
    return pending;
  }

  async function confirmRemoval() {
    const pending = closeDialog();
    if (!pending) {
      return;
    }
    const certificate = pending.certificate;
    const body = '<remove certID="' + xmlAttribute(certificate.id) + '"/>';
    try {
      await call('certificatePostRemove', body, 'text/xml');
      announceChange();
      state.rowFailure = null;
      if (state.highlightId === certificate.id) {
        state.highlightId = '';
      }
      const listed = await reload();
      if (listed) {
        showStatus(ui.listStatus, 'ok', 'Removed ' + subjectText(certificate) + '.', '');
      }
      ui.filter.focus();
    } catch (error) {
      state.rowFailure = { id: certificate.id, error: error };
      render();
      focusRowButton(certificate.id, '.remove-button');
    }
  }

  function cancelRemoval() {
    const pending = closeDialog();
    if (pending && pending.button.isConnected) {
      pending.button.focus();
    }
  }

  // For the other views of the page (history.js), which read the store too.
  function announceChange() {
    document.dispatchEvent(new CustomEvent('certificates-changed'));
  }

  function sortBy(key) {
    if (state.sortKey === key) {
      state.sortAscending = !state.sortAscending;
    } else {
      state.sortKey = key;
      state.sortAscending = true;
    }
    render();
  }

  ui.form.addEventListener('submit', upload);
  ui.certFile.addEventListener('change', () => ui.certFile.removeAttribute('aria-invalid'));
  ui.filter.addEventListener('input', () => {
    state.filter = ui.filter.value;
    render();
  });
  ui.reload.addEventListener('click', () => {
    state.highlightId = '';
    state.twinId = '';
    state.rowFailure = null;
    reload();
  });
  for (const header of ui.headers) {
    header.querySelector('button').addEventListener('click', () => sortBy(header.dataset.key));
  }
  ui.dialogOk.addEventListener('click', confirmRemoval);
  ui.dialogCancel.addEventListener('click', cancelRemoval);
  // Escape closes a modal dialog by itself; the pending removal must go too.
  ui.dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    cancelRemoval();
  });

  reload();
})();
