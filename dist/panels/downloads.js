'use strict';

// Offline downloads: add a service song by its path, the list with its
// progress (kept current by the "downloads" event), pause, resume, remove and
// export, and a notification of one's own.
//
// The list can hold thousands of entries and changes many times a second
// while songs transfer, so it is drawn as a window: only the rows in view
// exist, each of one fixed height, and two empty rows of the height of those
// above and below stand in for them. A row stays with its entry (by id) while it is in
// view; a new list changes only the texts and buttons that differ and moves a
// row only when the order changed.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-downloads')) return;

  const kRowHeight = 24; // px, every row: its text on one line, then its buttons
  const kSpare = 4; // rows drawn beyond each edge of the view

  const style = document.createElement('style');
  style.textContent =
    '#downloads-list li { display: flex; align-items: center; gap: 4px; box-sizing: border-box;' +
    ' height: ' + kRowHeight + 'px; padding: 0; white-space: pre; overflow: hidden; }' +
    '#downloads-list li > span { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; }' +
    '[dir=rtl] #downloads-list li > span { unicode-bidi: plaintext; }' +
    '#downloads-list li.gap { height: 0; border: 0; }';
  document.head.append(style);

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

  function rowText(item) {
    const pct = Math.round(item.progress * 100);
    return item.title + ' - ' + item.artist + '  [' + item.status + ' ' + pct + '%]' +
      (item.error ? '  ' + item.error : '') + (item.has_art ? '  (cover)' : '');
  }

  // The buttons an entry in this state offers, before its Remove.
  function actionOf(status) {
    if (status === 'pending' || status === 'downloading') return 'Pause';
    if (status === 'paused' || status === 'failed') return 'Resume';
    if (status === 'completed') return 'Export';
    return '';
  }

  function makeRow(id) {
    const li = document.createElement('li');
    const text = document.createElement('span');
    li.append(text);
    const ids = { ids: [id] };
    const actions = {
      Pause: () => button('Pause', () => call('downloads_pause', ids)),
      Resume: () => button('Resume', () => call('downloads_resume', ids)),
      Export: () => button('Export', () => call('downloads_export', { id }, (path) => 'Exported to ' + path)),
    };
    const remove = button('Remove', () => call('downloads_remove', ids));
    li.append(remove);
    return { li, text, remove, actions, action: '', actionButton: null, shown: null };
  }

  function fill(row, item) {
    const shown = rowText(item);
    if (row.shown !== shown) {
      row.text.textContent = shown;
      row.text.title = shown;
      row.shown = shown;
    }
    const action = actionOf(item.status);
    if (row.action !== action) {
      if (row.actionButton) row.actionButton.remove();
      row.actionButton = action ? row.actions[action]() : null;
      if (row.actionButton) row.li.insertBefore(row.actionButton, row.remove);
      row.action = action;
    }
  }

  const list = $('downloads-list');
  const count = $('downloads-count');
  let items = [];
  let rows = new Map(); // id -> row, the rows drawn now
  let countText = null;
  function gap() {
    const li = document.createElement('li');
    li.className = 'gap';
    li.setAttribute('aria-hidden', 'true');
    list.append(li);
    return { li, height: 0 };
  }
  const above = gap();
  const below = gap();
  function stretch(space, height) {
    if (space.height !== height) space.li.style.height = height + 'px';
    space.height = height;
  }

  function draw() {
    const total = items.length;
    const height = Math.max(list.clientHeight, kRowHeight * 10);
    const first = Math.max(0, Math.floor(list.scrollTop / kRowHeight) - kSpare);
    const end = Math.min(total, Math.ceil((list.scrollTop + height) / kRowHeight) + kSpare);

    const next = new Map();
    const order = [];
    for (let i = first; i < end; i++) {
      const item = items[i];
      // An id listed twice gets a row of its own each time.
      let row = rows.get(item.id);
      if (row && !next.has(item.id)) rows.delete(item.id);
      else row = makeRow(item.id);
      if (!next.has(item.id)) next.set(item.id, row);
      fill(row, item);
      order.push(row.li);
    }
    for (const row of rows.values()) row.li.remove();
    rows = next;

    stretch(above, first * kRowHeight);
    stretch(below, (total - end) * kRowHeight);

    // Move only what is out of place: walk the wanted order against the list.
    let at = above.li.nextElementSibling;
    for (const li of order) {
      if (at === li) at = at.nextElementSibling;
      else list.insertBefore(li, at);
    }
    while (at !== below.li) {
      const after = at.nextElementSibling;
      at.remove();
      at = after;
    }

    const counted = total + ' entries';
    if (countText !== counted) count.textContent = counted;
    countText = counted;
  }

  function render(next) {
    items = next;
    draw();
  }

  let scrolled = false;
  list.addEventListener('scroll', () => {
    if (scrolled) return;
    scrolled = true;
    requestAnimationFrame(() => {
      scrolled = false;
      draw();
    });
  });

  async function refresh() {
    const value = await call('downloads_list', {});
    if (value) render(value);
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
