// The transfer page: a visitor picks or drops files and sends them to the page's owner. Each file
// travels as the raw body of its own request, two at a time, so one failure never costs the
// others and every row can show its own progress.
(() => {
  'use strict';

  const PARALLEL = 2;
  const FAILED = 'Invio non riuscito';

  const form = document.getElementById('send-form');
  if (!form) return;
  const input = document.getElementById('files');
  const drop = document.getElementById('drop');
  const list = document.getElementById('file-list');
  const sendButton = document.getElementById('send');
  const fromField = document.getElementById('from');
  const noteField = document.getElementById('note');
  const summary = document.getElementById('summary');
  // 0 means the page sets no limit of its own: the server still refuses what it cannot take.
  const maxFile = Number(document.body.dataset.maxFile) || 0;

  const entries = [];  // {file, row, stateText, progress, remove, state, refused}
  let sending = false;

  // Decimal units written as the application writes them: "12 KB", "1,2 MB", "3,45 GB".
  function formatSize(bytes) {
    if (bytes < 1000) return bytes + ' byte';
    const units = ['KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
    let value = bytes / 1000;
    let unit = 0;
    while (value >= 999.5 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    const decimals = unit === 0 ? 0 : unit === 1 ? 1 : 2;
    let text = value.toFixed(decimals);
    if (decimals > 0) text = text.replace(/\.?0+$/, '');
    return text.replace('.', ',') + ' ' + units[unit];
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setState(entry, state, text) {
    entry.state = state;
    entry.row.dataset.state = state;
    entry.stateText.textContent = text;
    entry.remove.hidden = state === 'sending' || state === 'done';
    if (state === 'waiting') entry.progress.value = 0;
    if (state === 'done') entry.progress.value = 100;
  }

  function buildRow(name, size) {
    const row = element('li', 'file-row');
    const main = element('div', 'file-main');
    const line = element('div', 'file-line');
    line.append(element('span', 'file-name', name), element('span', 'file-size', formatSize(size)));
    const progress = element('progress', 'file-progress');
    progress.max = 100;
    progress.value = 0;
    main.append(line, progress);
    const stateText = element('span', 'file-state');
    const remove = element('button', 'file-remove', '×');
    remove.type = 'button';
    remove.setAttribute('aria-label', 'Togli ' + name);
    row.title = name;
    row.append(element('span', 'file-icon'), main, stateText, remove);
    return {row, stateText, progress, remove};
  }

  // addEntry lists a file; one over the limit (or a folder, which cannot be sent) is listed as
  // refused so the visitor sees why it will not go.
  function addEntry(file, refusal) {
    const duplicate = entries.some((e) => e.file === file ||
        (e.file.name === file.name && e.file.size === file.size && e.file.lastModified === file.lastModified &&
         e.state !== 'done'));
    if (duplicate) return;
    const entry = Object.assign({file, refused: false}, buildRow(file.name, file.size || 0));
    entry.remove.addEventListener('click', () => removeEntry(entry));
    entries.push(entry);
    list.append(entry.row);
    if (!refusal && maxFile > 0 && file.size > maxFile) {
      refusal = 'Troppo grande: il limite è ' + formatSize(maxFile) + ' per file';
    }
    if (refusal) {
      entry.refused = true;
      setState(entry, 'failed', refusal);
    } else {
      setState(entry, 'waiting', 'In attesa');
    }
  }

  function removeEntry(entry) {
    if (entry.state === 'sending') return;
    entries.splice(entries.indexOf(entry), 1);
    entry.row.remove();
    refresh();
  }

  function addFiles(files) {
    for (const file of files) addEntry(file);
    summary.textContent = '';
    summary.className = 'summary';
    refresh();
  }

  // Folders arrive from a drop as files of their own; the entries API tells them apart.
  function addDropped(transfer) {
    const items = Array.from(transfer.items || []);
    if (items.length === 0 || typeof items[0].webkitGetAsEntry !== 'function') {
      addFiles(transfer.files);
      return;
    }
    const files = [];
    for (const item of items) {
      if (item.kind !== 'file') continue;
      const entry = item.webkitGetAsEntry();
      const file = item.getAsFile();
      if (!file) continue;
      if (entry && entry.isDirectory) addEntry(file, 'Le cartelle non si possono inviare: scegli i file');
      else files.push(file);
    }
    addFiles(files);
  }

  function retryable(entry) {
    return entry.state === 'waiting' || (entry.state === 'failed' && !entry.refused);
  }

  function refresh() {
    sendButton.disabled = sending || !entries.some(retryable);
  }

  function parseJSON(text) {
    try {
      const value = JSON.parse(text);
      return value && typeof value === 'object' ? value : {};
    } catch (error) {
      return {};
    }
  }

  function finish(entry, xhr) {
    const reply = parseJSON(xhr.responseText);
    if (xhr.status === 201) {
      const stored = typeof reply.name === 'string' && reply.name ? reply.name : entry.file.name;
      entry.row.dataset.storedName = stored;
      setState(entry, 'done', '✓ Inviato');
      if (stored !== entry.file.name) entry.row.title = 'Salvato come ' + stored;
    } else {
      const text = typeof reply.error === 'string' && reply.error.trim() ? reply.error : FAILED;
      setState(entry, 'failed', text);
    }
  }

  function query() {
    const from = fromField.value.trim();
    const note = noteField.value.trim();
    return (name) => 'file=' + encodeURIComponent(name) + '&from=' + encodeURIComponent(from) +
        '&note=' + encodeURIComponent(note);
  }

  function send(entry, queryFor) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/_/send?' + queryFor(entry.file.name));
      // Until the server answers the file is not delivered, so the bar stops short of 100%.
      xhr.upload.onprogress = (event) => {
        if (!event.lengthComputable || event.total === 0) return;
        const percent = Math.min(99, Math.floor((event.loaded / event.total) * 100));
        entry.progress.value = percent;
        entry.stateText.textContent = percent + '%';
      };
      xhr.onload = () => {
        finish(entry, xhr);
        resolve();
      };
      xhr.onerror = xhr.onabort = xhr.ontimeout = () => {
        setState(entry, 'failed', FAILED);
        resolve();
      };
      xhr.send(entry.file);
    });
  }

  // nextEntry claims the next waiting file, so files added while sending join the same round.
  function nextEntry() {
    const entry = entries.find((e) => e.state === 'waiting');
    if (entry) setState(entry, 'sending', '0%');
    return entry;
  }

  function showSummary() {
    const done = entries.filter((e) => e.state === 'done').length;
    const failed = entries.filter((e) => e.state === 'failed').length;
    let text = done === 1 ? '1 file inviato' : done + ' file inviati';
    if (failed > 0) text += ' · ' + failed + (failed === 1 ? ' non riuscito' : ' non riusciti');
    summary.textContent = text;
    summary.className = failed === 0 ? 'summary is-done' : 'summary is-partial';
  }

  async function sendAll() {
    sending = true;
    for (const entry of entries) {
      if (entry.state === 'failed' && !entry.refused) setState(entry, 'waiting', 'In attesa');
    }
    fromField.readOnly = noteField.readOnly = true;
    summary.textContent = 'Invio in corso…';
    summary.className = 'summary';
    refresh();
    const queryFor = query();
    const worker = async () => {
      for (let entry = nextEntry(); entry; entry = nextEntry()) await send(entry, queryFor);
    };
    await Promise.all(Array.from({length: PARALLEL}, worker));
    sending = false;
    fromField.readOnly = noteField.readOnly = false;
    showSummary();
    refresh();
  }

  function carriesFiles(event) {
    return Array.from(event.dataTransfer ? event.dataTransfer.types : []).includes('Files');
  }

  input.addEventListener('change', () => {
    addFiles(input.files);
    // Cleared so that picking the same file again still counts as a change.
    input.value = '';
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!sending && entries.some(retryable)) sendAll();
  });

  // Files dropped anywhere on the page are taken: a near miss beside the zone would otherwise
  // make the browser leave the page to open the file.
  let depth = 0;
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth++;
    drop.classList.add('is-over');
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) drop.classList.remove('is-over');
  });
  document.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth = 0;
    drop.classList.remove('is-over');
    addDropped(event.dataTransfer);
  });

  window.addEventListener('beforeunload', (event) => {
    if (!sending) return;
    event.preventDefault();
    event.returnValue = '';
  });
})();
