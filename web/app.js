'use strict';

// Everything a certificate or the service says reaches the page through
// textContent or an attribute value, never through markup: a subject name
// is chosen by whoever made the certificate.
(function () {
  // Relative, so that the page keeps working when a proxy mounts the host
  // below a path of its own.
  const SERVICE = 'certmgt/';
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

  // One request to the plug-in. Resolves with the answer's root element when
  // its status is 0, rejects with a Failure otherwise.
  async function call(handler, body, contentType) {
    const refused = credentialsInAddress();
    if (refused) {
      throw refused;
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    const init = {
      method: 'POST',
      body: body,
      cache: 'no-store',
      credentials: 'same-origin',
      redirect: 'error',
      signal: controller.signal,
    };
    if (contentType) {
      init.headers = { 'Content-Type': contentType };
    }
    let response;
    let text;
    try {
      response = await fetch(SERVICE + handler, init);
      text = await response.text();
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
    const documentNode = new DOMParser().parseFromString(text, 'application/xml');
    const root = documentNode.documentElement;
    const status = root ? root.getAttribute('status') : null;
    if (documentNode.getElementsByTagName('parsererror').length > 0 || status === null ||
        !/^-?[0-9]+$/.test(status)) {
      throw new Failure('The answer of the service could not be read.', 'HTTP ' + response.status);
    }
    const code = Number(status);
    if (code !== 0) {
      throw statusFailure(code);
    }
    return root;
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
    };
  }

  const TYPE_TEXT = { trusted: 'Trusted', client: 'Client', unknown: 'Unknown' };

  function typeText(type) {
    return Object.prototype.hasOwnProperty.call(TYPE_TEXT, type) ? TYPE_TEXT[type] : type;
  }

  function subjectText(certificate) {
    return certificate.subject.cn || certificate.subject.o || certificate.subject.ou ||
        '(no name)';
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
    issuer: (c) => c.issuer.cn,
    notBefore: (c) => c.notBefore,
    notAfter: (c) => c.notAfter,
  };

  function compareBy(key, ascending) {
    const valueOf = SORT_KEYS[key];
    const direction = ascending ? 1 : -1;
    return (a, b) => {
      const x = valueOf(a);
      const y = valueOf(b);
      // Certificates without a readable date go last either way round.
      if (x === null || y === null) {
        return x === y ? 0 : x === null ? 1 : -1;
      }
      return direction * (x instanceof Date ? x.getTime() - y.getTime() : collator.compare(x, y));
    };
  }

  const state = {
    certificates: [],
    loaded: false,
    sortKey: 'subject',
    sortAscending: true,
    filter: '',
    expanded: new Set(),
    highlightId: '',
    rowFailure: null,
    pendingRemoval: null,
    uploading: false,
    listGeneration: 0,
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

  function matchesFilter(certificate, words) {
    if (words.length === 0) {
      return true;
    }
    const haystack = [
      typeText(certificate.type), certificate.serial, certificate.id, certificate.signature,
      ...Object.values(certificate.subject), ...Object.values(certificate.issuer),
      dateText(certificate.notBefore, certificate.notBeforeText),
      dateText(certificate.notAfter, certificate.notAfterText),
    ].join('\n').toLocaleLowerCase();
    return words.every((word) => haystack.includes(word));
  }

  function filterWords() {
    return state.filter.toLocaleLowerCase().split(/\s+/).filter((w) => w.length > 0);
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

  function detailsRow(certificate, rowId) {
    const row = element('tr', 'details');
    row.id = rowId;
    const cell = element('td');
    cell.colSpan = 6;
    const list = element('dl');
    const add = (term, lines, className) => {
      list.append(element('dt', '', term));
      for (const line of lines) {
        list.append(element('dd', className || '', line));
      }
    };
    add('Serial number', [certificate.serial || '(none)'], 'mono');
    add('Identifier', [certificate.id], 'mono');
    add('Signature', [certificate.signature || '(unknown)']);
    add('Version', [certificate.version]);
    add('Subject', nameLines(certificate.subject));
    add('Issuer', nameLines(certificate.issuer));
    add('Valid', [(certificate.notBefore ? dateTimeFormat.format(certificate.notBefore) : certificate.notBeforeText) +
                  ' to ' +
                  (certificate.notAfter ? dateTimeFormat.format(certificate.notAfter) : certificate.notAfterText)]);
    cell.append(list);
    row.append(cell);
    return row;
  }

  function certificateRow(certificate, index, now) {
    const row = element('tr', 'certificate');
    row.dataset.id = certificate.id;
    const mark = validityMark(certificate, now);
    if (mark) {
      row.classList.add(mark.kind);
    }
    if (certificate.id === state.highlightId) {
      row.classList.add('new');
    }

    const type = element('td', 'type');
    type.dataset.label = 'Type';
    type.append(element('span', 'badge type-' + (TYPE_TEXT[certificate.type] ? certificate.type : 'unknown'),
                        typeText(certificate.type)));

    const subject = element('th', 'subject');
    subject.scope = 'row';
    subject.dataset.label = 'Subject';
    subject.append(element('span', 'cn', subjectText(certificate)));
    if (certificate.subject.o) {
      subject.append(element('span', 'o', certificate.subject.o));
    }

    const issuer = element('td', 'issuer', certificate.issuer.cn || '—');
    issuer.dataset.label = 'Issuer';

    const notAfter = dateCell('Valid to', certificate.notAfter, certificate.notAfterText);
    if (mark) {
      notAfter.append(' ', element('span', 'mark ' + mark.kind, mark.text));
    }

    const actions = element('td', 'row-actions');
    const detailsId = 'details-' + index;
    const expanded = state.expanded.has(certificate.id);
    const details = element('button', 'details-button', expanded ? 'Hide details' : 'Details');
    details.type = 'button';
    details.setAttribute('aria-expanded', String(expanded));
    details.setAttribute('aria-controls', detailsId);
    details.setAttribute('aria-label', (expanded ? 'Hide details of ' : 'Details of ') + subjectText(certificate));
    details.addEventListener('click', () => toggleDetails(certificate.id));
    const remove = element('button', 'remove-button danger', 'Remove');
    remove.type = 'button';
    remove.setAttribute('aria-label', 'Remove ' + subjectText(certificate));
    remove.addEventListener('click', () => askRemoval(certificate, remove));
    const buttons = element('div', 'row-buttons');
    buttons.append(details, remove);
    actions.append(buttons);
    if (state.rowFailure && state.rowFailure.id === certificate.id) {
      const status = element('p', 'status');
      status.setAttribute('role', 'status');
      showFailure(status, state.rowFailure.error);
      actions.append(status);
    }

    row.append(type, subject, issuer,
               dateCell('Valid from', certificate.notBefore, certificate.notBeforeText),
               notAfter, actions);
    const rows = [row];
    if (expanded) {
      rows.push(detailsRow(certificate, detailsId));
    }
    return rows;
  }

  function render() {
    const now = Date.now();
    const words = filterWords();
    const shown = state.certificates.filter((c) => matchesFilter(c, words))
        .sort(compareBy(state.sortKey, state.sortAscending));

    for (const header of ui.headers) {
      const active = header.dataset.key === state.sortKey;
      header.setAttribute('aria-sort', active ? (state.sortAscending ? 'ascending' : 'descending') : 'none');
    }

    const fragment = document.createDocumentFragment();
    shown.forEach((certificate, index) => fragment.append(...certificateRow(certificate, index, now)));
    ui.rows.replaceChildren(fragment);

    const total = state.certificates.length;
    const noun = total === 1 ? 'certificate' : 'certificates';
    if (!state.loaded) {
      ui.count.textContent = '';
    } else if (words.length > 0) {
      ui.count.textContent = shown.length + ' of ' + total + ' ' + noun + ' shown';
    } else {
      ui.count.textContent = total + ' ' + noun;
    }

    ui.table.hidden = shown.length === 0;
    if (state.loaded && total === 0) {
      ui.empty.textContent = 'The store holds no certificates. Add one above.';
      ui.empty.hidden = false;
    } else if (state.loaded && shown.length === 0) {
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
    for (const row of ui.rows.querySelectorAll('tr.certificate')) {
      if (row.dataset.id === id) {
        row.querySelector(selector).focus();
        return;
      }
    }
  }

  // Fetches the listing and redraws. Only the newest of overlapping loads is
  // shown, so a slow answer cannot overwrite a newer one.
  async function reload() {
    const generation = ++state.listGeneration;
    ui.table.setAttribute('aria-busy', 'true');
    try {
      const root = await call('certificateGetInfo', null, '');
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
          certificates.push(certificateOf(node));
        }
      }
      state.certificates = certificates;
      state.loaded = true;
      const ids = new Set(certificates.map((c) => c.id));
      state.expanded = new Set([...state.expanded].filter((id) => ids.has(id)));
      showStatus(ui.listStatus, '', '', '');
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
    try {
      // FormData makes the browser write the multipart boundary itself.
      const root = await call('certificateUploadCertificate', body, '');
      const id = root.getAttribute('certID') || '';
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
      const row = ui.rows.querySelector('tr.new');
      if (row) {
        row.scrollIntoView({ block: 'nearest' });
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
    if (certificate.issuer.cn) {
      text += ', issued by ' + certificate.issuer.cn + ' and';
    }
    text += ' valid to ' + dateText(certificate.notAfter, certificate.notAfterText);
    return text;
  }

  function askRemoval(certificate, button) {
    state.pendingRemoval = { certificate: certificate, button: button };
    ui.dialogText.textContent = 'The certificate ' + describe(certificate) +
        ', will be removed from the store. This cannot be undone.';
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
      state.rowFailure = null;
      if (state.highlightId === certificate.id) {
        state.highlightId = '';
      }
      state.certificates = state.certificates.filter((c) => c.id !== certificate.id);
      render();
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
