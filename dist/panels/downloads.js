'use strict';

// Offline downloads: add a service song by its path, the list with its
// progress (kept current by the "downloads" event), pause, resume, remove and
// export, and a notification of one's own.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-downloads')) return;

  function show(el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok ? 'good' : 'bad');
  }

  async function call(name, args, done) {
    try {
      const value = await api.invoke(name, args);
      if (done) show($('downloads-result'), done(value), true);
      return value;
    } catch (e) {
      show($('downloads-result'), e.message, false);
      return undefined;
    }
  }

  function button(label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'small';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }

  function render(items) {
    const list = $('downloads-list');
    list.textContent = '';
    for (const item of items) {
      const li = document.createElement('li');
      const pct = Math.round(item.progress * 100);
      const text = document.createElement('span');
      text.textContent = item.title + ' - ' + item.artist + '  [' + item.status + ' ' + pct + '%]' +
        (item.error ? '  ' + item.error : '') + (item.has_art ? '  (cover)' : '');
      li.append(text);
      const ids = { ids: [item.id] };
      if (item.status === 'pending' || item.status === 'downloading') {
        li.append(button('Pause', () => call('downloads_pause', ids)));
      }
      if (item.status === 'paused' || item.status === 'failed') {
        li.append(button('Resume', () => call('downloads_resume', ids)));
      }
      if (item.status === 'completed') {
        li.append(button('Export', () => call('downloads_export', { id: item.id }, (path) => 'Exported to ' + path)));
      }
      li.append(button('Remove', () => call('downloads_remove', ids)));
      list.append(li);
    }
    $('downloads-count').textContent = items.length + ' entries';
  }

  async function refresh() {
    const items = await call('downloads_list', {});
    if (items) render(items);
  }

  api.listen('downloads', render);

  $('downloads-add-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const source = $('downloads-source').value.trim();
    const id = $('downloads-id').value.trim() || source.split('/').pop().split('?')[0];
    const title = $('downloads-title').value;
    call('downloads_add', { items: [{ id, title, artist: $('downloads-artist').value, source, track: { id } }] },
      () => 'Added ' + id + '.');
  });
  $('downloads-refresh').addEventListener('click', refresh);
  $('downloads-pause-all').addEventListener('click', () => call('downloads_pause', {}, () => 'Paused all.'));
  $('downloads-resume-all').addEventListener('click', () => call('downloads_resume', {}, () => 'Resumed all.'));
  $('downloads-remove-unfinished').addEventListener('click',
    () => call('downloads_remove', {}, () => 'Removed the unfinished entries.'));
  $('downloads-notify').addEventListener('click',
    () => call('notify', { title: 'Lorvane', body: $('downloads-note').value }, () => 'Notification shown.'));

  refresh();
})();
