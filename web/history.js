'use strict';

// The History view: the store's record of every add, removal and restore,
// newest first, from the certificate-details plug-in. Apart from the rest of
// the page on purpose: it reads another service and changes nothing. As in
// app.js, everything the store holds reaches the page as text, never markup.
(function () {
  const SERVICE = 'certinfo/';
  const HANDLER = 'certificateGetHistory';
  const REQUEST_TIMEOUT_MS = 60000;

  const $ = (id) => document.getElementById(id);
  const ui = {
    reload: $('history-reload'),
    since: $('history-since'),
    status: $('history-status'),
    empty: $('history-empty'),
    table: $('history'),
    rows: $('history-rows'),
  };
  if (!ui.table) {
    return;
  }

  const ACTION_TEXT = new Map([
    ['add', 'Added'],
    ['remove', 'Removed'],
    ['restore', 'Store restored from a backup'],
  ]);
  const HTTP_TEXT = new Map([
    [401, 'The host did not accept the sign-in.'],
    [404, 'This host does not serve the history.'],
    [429, 'Too many failed sign-ins from here; wait a moment.'],
    [503, 'The host is busy; try again.'],
  ]);

  class Failure {
    constructor(sentence, code) {
      this.sentence = sentence;
      this.code = code;
    }
  }

  function show(kind, sentence, code) {
    ui.status.replaceChildren();
    ui.status.className = 'status' + (kind ? ' ' + kind : '');
    if (!sentence) {
      return;
    }
    const text = document.createElement('span');
    text.textContent = sentence;
    ui.status.append(text);
    if (code) {
      const small = document.createElement('small');
      small.className = 'code';
      small.textContent = code;
      ui.status.append(' ', small);
    }
  }

  async function fetchHistory(since) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    const query = since ? '?since=' + encodeURIComponent(since) : '';
    let response;
    let text;
    try {
      response = await fetch(SERVICE + HANDLER + query, {
        cache: 'no-store',
        credentials: 'same-origin',
        redirect: 'error',
        signal: controller.signal,
      });
      text = await response.text();
    } catch (error) {
      throw new Failure(controller.signal.aborted ? 'The host did not answer in time.'
                                                  : 'The host could not be reached.', '');
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) {
      throw new Failure(HTTP_TEXT.get(response.status) || 'The host answered with an error.',
                        'HTTP ' + response.status);
    }
    const root = new DOMParser().parseFromString(text, 'application/xml').documentElement;
    const status = root ? root.getAttribute('status') : null;
    if (!root || root.localName !== 'history' || status === null) {
      throw new Failure('The answer of the service could not be read.', 'HTTP ' + response.status);
    }
    if (status !== '0') {
      throw new Failure('The history could not be read from the store.', 'status ' + status);
    }
    return Array.from(root.children).filter((node) => node.localName === 'change');
  }

  function changeOf(element) {
    const get = (name) => element.getAttribute(name) || '';
    return {
      sequence: Number(get('sequence')),
      time: get('time'),
      action: get('action'),
      id: get('certID'),
      type: get('type'),
      sha256: get('sha256'),
      subject: get('subjectCN'),
      issuer: get('issuerCN'),
      who: get('who'),
    };
  }

  // The store records UTC; the page shows the browser's time zone.
  function timeText(text) {
    const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$/.exec(text);
    if (!match) {
      return text;
    }
    const [, y, mo, d, h, mi, s] = match.map(Number);
    const date = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
    return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
  }

  function cell(text, className) {
    const td = document.createElement('td');
    if (className) {
      td.className = className;
    }
    td.textContent = text;
    return td;
  }

  function row(change) {
    const tr = document.createElement('tr');
    tr.dataset.sequence = String(change.sequence);
    const time = cell(timeText(change.time));
    time.title = change.time;
    tr.append(time, cell(ACTION_TEXT.get(change.action) || change.action, 'history-action'));
    if (change.action === 'restore') {
      const none = cell('', 'history-certificate');
      none.colSpan = 3;
      tr.append(none);
    } else {
      const subject = cell(change.subject || '(no common name)', 'history-certificate');
      const id = document.createElement('small');
      id.className = 'code';
      id.textContent = change.id;
      subject.append(document.createElement('br'), id);
      subject.title = 'SHA-256 ' + change.sha256;
      tr.append(subject, cell(change.issuer), cell(change.type === 'client' ? 'Client' : 'Trusted'));
    }
    tr.append(cell(change.who, 'history-who'));
    return tr;
  }

  async function load() {
    ui.reload.disabled = true;
    show('pending', 'Loading the history…', '');
    try {
      const changes = (await fetchHistory(ui.since.value)).map(changeOf);
      changes.sort((a, b) => b.sequence - a.sequence);
      ui.rows.replaceChildren(...changes.map(row));
      ui.table.hidden = changes.length === 0;
      ui.empty.hidden = changes.length !== 0;
      ui.empty.textContent = ui.since.value ? 'No changes since that day.' : 'No changes recorded yet.';
      show('', '', '');
    } catch (error) {
      if (error instanceof Failure) {
        show('error', error.sentence, error.code);
      } else {
        show('error', 'The page failed: ' + String(error && error.message || error), '');
      }
    } finally {
      ui.reload.disabled = false;
    }
  }

  ui.reload.addEventListener('click', load);
  ui.since.addEventListener('change', load);
  // app.js announces every change it made.
  document.addEventListener('certificates-changed', load);
  load();
})();
