'use strict';

// The stand-in interface: the desk (two decks and the mixer) on top, the
// library below, further panels after it, and the diagnostics folded away.
// Nothing runs while nothing changes: a frame is drawn only when a value on
// screen changed.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);

  // A status line: its text replaced, green for success, red for failure,
  // grey for news that is neither (ok null). Other classes of the element
  // stay, so it can still be found by them.
  function show(el, text, ok) {
    el.textContent = text;
    el.classList.add('result');
    el.classList.toggle('good', ok === true);
    el.classList.toggle('bad', ok === false);
    el.classList.toggle('neutral', ok !== true && ok !== false);
  }

  // The page's words in Persian: headings, buttons, labels, placeholders
  // and the lines the desk writes; other lines the page writes later stay as
  // they are written. An element marked with data-word shows the Persian of
  // its word whenever the language changes.
  const kPersian = {
    'Deck A': 'دک A', 'Deck B': 'دک B', 'Empty': 'خالی', 'Playing': 'در حال پخش', 'Paused': 'متوقف',
    'Nothing loaded': 'چیزی بارگذاری نشده', 'Load': 'بارگذاری', 'Cancel': 'لغو', 'Play': 'پخش', 'Pause': 'توقف',
    'Cue': 'کیو', 'Hot cues': 'کیوهای داغ', 'Loop': 'حلقه', 'In': 'ورود', 'Out': 'خروج', 'Exit': 'پایان',
    'Beat jump': 'پرش ضرب', 'Tempo': 'تمپو', 'Reset': 'بازنشانی', 'Key lock': 'قفل کلید', 'Trim': 'تریم',
    'High': 'زیر', 'Mid': 'میانه', 'Low': 'بم', 'Filter': 'فیلتر', 'Fader': 'فیدر', 'Effect': 'افکت',
    'Amount': 'مقدار', 'Character': 'حالت', 'Time': 'زمان', 'Hit': 'ضربه', 'None': 'هیچ',
    'Mixer and outputs': 'میکسر و خروجی‌ها', 'Crossfader': 'کراس‌فیدر', 'Master': 'اصلی', 'Headphones': 'هدفون',
    'Sampler': 'سمپلر', 'Outputs': 'خروجی‌ها', 'Open': 'باز کردن', 'List outputs': 'فهرست خروجی‌ها',
    'Keyboard': 'صفحه‌کلید', 'Tracks': 'آهنگ‌ها', 'Search': 'جستجو', 'Title': 'عنوان', 'Artist': 'هنرمند',
    'Album': 'آلبوم', 'Music folders': 'پوشه‌های موسیقی', 'Add folder': 'افزودن پوشه', 'Playlists': 'فهرست‌های پخش',
    'Create': 'ساختن', 'Storage': 'فضای ذخیره', 'Statistics': 'آمار', 'Refresh': 'تازه‌سازی',
    'Offline downloads': 'دانلودهای آفلاین', 'Add': 'افزودن', 'Stems': 'استم‌ها', 'Track analysis': 'تحلیل آهنگ',
    'Find': 'یافتن', 'Analyse': 'تحلیل', 'Read result': 'خواندن نتیجه', 'Language and updates': 'زبان و به‌روزرسانی',
    'Check for updates': 'بررسی به‌روزرسانی', 'Diagnostics': 'عیب‌یابی', 'All folders': 'همه پوشه‌ها',
    'Loop off.': 'حلقه خاموش شد.', 'Search title, artist or album': 'جستجوی عنوان، هنرمند یا آلبوم',
    'New playlist': 'فهرست پخش تازه', '/home/you/Music': '/home/you/Music', 'Search the library': 'جستجو در کتابخانه',
    '+ playlist': '+ فهرست پخش', 'Horn': 'بوق', 'Riser': 'اوج', 'Clap': 'دست', 'Bell': 'زنگ',
    'Echo': 'اکو', 'Ping-pong': 'پینگ‌پنگ', 'Reverb': 'ریورب', 'Flanger': 'فلنجر', 'Phaser': 'فیزر',
    'Vibrato': 'ویبراتو', 'Crush': 'خردکن', 'Slicer': 'برش‌زن', 'Blast': 'انفجار', 'Blower': 'دمنده',
    'Sweep': 'جاروب', 'Kick': 'کیک', 'off': 'خاموش', 'low-pass': 'پایین‌گذر', 'high-pass': 'بالاگذر', 'kill': 'قطع',
    '1 beat': '۱ ضرب', '4 beats': '۴ ضرب', '16 beats': '۱۶ ضرب', '32 beats': '۳۲ ضرب', '¼ beat': '¼ ضرب',
    '½ beat': '½ ضرب', '2 beats': '۲ ضرب', 'Rescan': 'پویش دوباره', 'Remove': 'حذف',
  };
  let persian = false;
  const words = (text) => (persian && kPersian[text]) || text;
  let translatable = null;
  function translate(fa) {
    persian = fa;
    if (!translatable) {
      translatable = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.nodeValue.trim();
        if (!kPersian[text] || n.parentElement.closest('.result, .deck-state, #track-list, .rows, .lines, [data-word]')) {
          continue;
        }
        translatable.push([n, n.nodeValue, n.nodeValue.replace(text, kPersian[text])]);
      }
      for (const el of document.querySelectorAll('[placeholder]')) {
        const text = el.getAttribute('placeholder');
        if (kPersian[text]) el.dataset.placeholder = text;
      }
    }
    for (const [n, en, fa] of translatable) n.nodeValue = persian ? fa : en;
    for (const el of document.querySelectorAll('[data-placeholder]')) el.placeholder = words(el.dataset.placeholder);
    for (const el of document.querySelectorAll('[data-word]')) el.textContent = words(el.dataset.word);
    for (const deck of decks) {
      showState(deck);
      for (const input of deck.root.querySelectorAll('input[type=range]')) showKnob(input);
    }
  }
  // An element whose text is one of the page's words, in the page's language.
  function worded(el, word) {
    el.dataset.word = word;
    el.textContent = words(word);
    return el;
  }
  window.lorvaneWorded = worded;

  $('mode').textContent = api ? (api.selftest ? 'self-test mode' : '') : 'the native bridge is missing';
  if (!api) return;

  $('log-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const line = $('log-line').value;
    try {
      await api.invoke('app_log', { line });
      const li = document.createElement('li');
      li.textContent = line;
      $('log-lines').prepend(li);
      $('log-line').value = '';
    } catch (e) {
      const li = document.createElement('li');
      li.textContent = e.message;
      li.className = 'bad';
      $('log-lines').prepend(li);
    }
  });

  $('link-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await api.invoke('open_in_browser', { url: $('link-url').value });
      show($('link-result'), 'Opened in the system browser.', true);
    } catch (e) {
      show($('link-result'), e.message, false);
    }
  });

  // Library: counts of known tracks, kept fresh by the "library-known" event.
  async function refreshKnown() {
    try {
      const known = await api.invoke('library_known');
      show($('library-known'), known.stems.length + ' tracks with stems, ' +
        known.analysed.length + ' with saved analysis', true);
    } catch (e) {
      show($('library-known'), e.message, false);
    }
  }
  api.listen('library-known', refreshKnown);
  refreshKnown();

  $('analysis-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const id = $('analysis-id').value.trim();
    try {
      const found = await api.invoke('library_analysis', { ids: [id] });
      if (Object.prototype.hasOwnProperty.call(found, id)) {
        show($('analysis-result'), JSON.stringify(found[id], null, 2), true);
      } else {
        show($('analysis-result'), 'No saved analysis for this id.', false);
      }
    } catch (e) {
      show($('analysis-result'), e.message, false);
    }
  });

  $('stems-clear-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const track = $('stems-clear-id').value.trim();
    try {
      await api.invoke('stems_clear', { track });
      show($('stems-clear-result'), 'The stems of this track are forgotten.', true);
    } catch (e) {
      show($('stems-clear-result'), e.message, false);
    }
  });

  // A button that runs an action when clicked.
  function button(label, action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'small';
    b.textContent = label;
    b.addEventListener('click', action);
    return b;
  }
  // A button that asks first: the first click arms it (for six seconds) and
  // shows the question on it, the second runs the action. When the time runs
  // out the button says so for a moment, and `expired` (if given) is told.
  function confirmButton(label, question, action, expired) {
    let timer = null;
    let note = null;
    const disarm = () => {
      clearTimeout(timer);
      clearTimeout(note);
      timer = null;
      b.classList.remove('armed', 'expired');
      b.textContent = label;
    };
    const b = button(label, () => {
      if (!timer) {
        disarm();
        b.classList.add('armed');
        b.textContent = question;
        b.title = 'Click again to confirm';
        timer = setTimeout(() => {
          disarm();
          b.classList.add('expired');
          b.textContent = label + ' (not confirmed)';
          note = setTimeout(disarm, 2500);
          if (expired) expired();
        }, 6000);
        return;
      }
      disarm();
      action();
    });
    return b;
  }
  // Turns a name into a text field in its place: Enter (or leaving the
  // field) saves, Escape gives the old name back.
  function renameInPlace(label, current, save) {
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename';
    input.value = current;
    label.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = async (commit) => {
      if (done) return;
      done = true;
      const name = input.value;
      input.replaceWith(label);
      if (!commit || name.trim() === current) return;
      try {
        await save(name);
      } catch (e) {
        show($('playlist-result'), e.message, false);
      }
    };
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
      if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
  }
  function span(text, cls) {
    const el = document.createElement('span');
    el.textContent = text;
    if (cls) el.className = cls;
    return el;
  }
  // A name inside a line of text, isolated so that a title in a right-to-left
  // script neither moves nor carries the text around it.
  const iso = (text) => '\u2068' + text + '\u2069';
  function bytes(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
  }
  function clock(ms) {
    if (ms === null) return '';
    const s = Math.round(ms / 1000);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // Music folders: add by path, rescan, remove; scans report on "library-scan".
  async function refreshFolders() {
    let folders;
    try {
      folders = await api.invoke('library_folders');
    } catch (e) {
      show($('folder-result'), e.message, false);
      return;
    }
    const list = $('folder-list');
    list.replaceChildren();
    const select = $('track-folder');
    const chosen = select.value;
    select.replaceChildren(worded(new Option('', ''), 'All folders'));
    for (const f of folders) {
      const li = document.createElement('li');
      li.dataset.folder = String(f.id);
      li.dataset.name = f.path;
      folderPaths.set(f.id, f.path);
      // A folder inside another one: its files count with the outer folder.
      const outer = folders.find((o) => o.id !== f.id && f.path.startsWith(o.path.replace(/\/*$/, '/')));
      const name = span(iso(f.path) + ' · ' + f.tracks + ' tracks' + (f.missing ? ' · missing: connect it or remove it' : '') +
        (outer && !f.tracks ? ' · its files are listed under ' + outer.path : ''), 'grow');
      name.dir = 'ltr';
      name.title = f.path;
      if (f.missing) name.classList.add('missing');
      li.append(name,
        worded(button('', async () => {
          try {
            const since = scanReports;
            await api.invoke('library_rescan', { folderId: f.id });
            showScanStarted(f.id, since, f.path);
          } catch (e) {
            show($('folder-result'), e.message, false);
          }
        }), 'Rescan'),
        confirmButton('Remove', 'Remove ' + f.name + '?', async () => {
          try {
            await api.invoke('library_remove_folder', { folderId: f.id });
            show($('folder-result'), 'Removed ' + f.path + '.', true);
            refreshFolders();
            refreshTracks();
          } catch (e) {
            show($('folder-result'), e.message, false);
          }
        }, () => show($('folder-result'), f.path + ' was not removed: press Remove, then press it again to confirm.',
          null)));
      list.appendChild(li);
      select.appendChild(new Option(f.name, String(f.id)));
    }
    select.value = chosen;
    if (select.value !== chosen) select.value = '';
  }

  // Keys typed just before a click on "Add folder" can still be on their way
  // to the field (the input method hands them over after the click): the
  // path is read once the field has been still for a moment.
  let folderTyped = 0;
  $('folder-path').addEventListener('input', () => { folderTyped = performance.now(); });
  async function settledPath() {
    const since = performance.now();
    let seen = null;
    while (performance.now() - since < 1000) {
      const value = $('folder-path').value;
      if (value === seen && performance.now() - folderTyped >= 150) return value;
      seen = value;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return $('folder-path').value;
  }
  const folderPaths = new Map();
  $('folder-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const typed = await settledPath();
    const path = typed.trim();
    if (!path) {
      show($('folder-result'), 'Type the path of a folder of music first, for example /home/you/Music.', false);
      return;
    }
    try {
      const since = scanReports;
      const id = await api.invoke('library_add_folder', { path });
      folderPaths.set(id, path);
      showScanStarted(id, since, path);
      if ($('folder-path').value === typed) $('folder-path').value = '';
      refreshFolders();
    } catch (e) {
      show($('folder-result'), e.message, false);
    }
  });

  // One line for the folders: the latest scan's progress replaces it, and
  // its end replaces the progress.
  let scanRefresh = null;
  // A small folder's scan can end before the command that started it has
  // answered: its line then keeps the scan's end rather than going back to
  // "Scanning…" for good. Scan reports are numbered as they come.
  let scanReports = 0;
  const scanEndedAt = new Map();  // folder id → the number of the report of its latest scan end
  const showScanStarted = (id, since, path) => {
    if ((scanEndedAt.get(id) || 0) <= since) show($('folder-result'), scanningLine(iso(path)), null);
  };
  const folderName = (id) => iso(folderPaths.get(id) || 'a folder');
  const files = (n) => (persian ? n + ' فایل' : n + (n === 1 ? ' file' : ' files'));
  const scanningLine = (folder, done, total) => (total === undefined
    ? (persian ? 'در حال پویش ' + folder + '…' : 'Scanning ' + folder + '…')
    : (persian ? 'در حال پویش ' + folder + ': ' + done + ' از ' + files(total) + '…'
      : 'Scanning ' + folder + ': ' + done + ' of ' + files(total) + '…'));
  const scannedLine = (folder, total) =>
    (persian ? 'پویش ' + folder + ' تمام شد: ' + files(total) + '.' : 'Scanned ' + folder + ': ' + files(total) + '.');
  api.listen('library-scan', async (p) => {
    const seen = ++scanReports;
    if (p.finished) scanEndedAt.set(p.folder_id, seen);
    // A scan can end before the folder's addition has answered. While the
    // folders are read, a newer report may come and be shown: this one is
    // then out of date.
    if (!folderPaths.has(p.folder_id)) await refreshFolders();
    if (seen !== scanReports) return;
    show($('folder-result'), p.finished
      ? scannedLine(folderName(p.folder_id), p.total)
      : scanningLine(folderName(p.folder_id), p.done, p.total), p.finished ? true : null);
    // The lists follow the scan, at most a few times a second.
    if (p.finished || !scanRefresh) {
      clearTimeout(scanRefresh);
      scanRefresh = setTimeout(() => { scanRefresh = null; refreshFolders(); refreshTracks(); }, p.finished ? 0 : 500);
    }
  });

  // Tracks: one folder or all, narrowed by the search box. An answer can
  // hold thousands of tracks and follows a running scan, so the table is
  // drawn as a window: only the rows in view exist, each of one fixed height,
  // and two empty row groups of the height of those above and below stand in
  // for the rest. A row stays with its track (by id) while it is in view and
  // rewrites only the cells whose text changed.
  const kTrackRowHeight = 26; // px, every row: its texts on one line and its buttons
  const kTrackSpare = 4; // rows drawn beyond each edge of the view
  const trackList = $('track-list');
  const trackScroll = trackList.closest('.scroll');
  let tracksShown = [];
  let trackRows = new Map(); // id -> row, the rows drawn now
  function trackGap(where) {
    const body = document.createElement('tbody');
    body.className = 'gap';
    body.setAttribute('aria-hidden', 'true');
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = 5;
    tr.appendChild(td);
    body.appendChild(tr);
    trackList.parentNode.insertBefore(body, where);
    return { body, tr, height: 0 };
  }
  const tracksAbove = trackGap(trackList);
  const tracksBelow = trackGap(trackList.nextSibling);
  function stretchTracks(space, height) {
    if (space.height !== height) space.tr.style.height = height + 'px';
    space.height = height;
  }

  function makeTrackRow() {
    const tr = document.createElement('tr');
    const row = { tr, cells: [], texts: [], track: null };
    for (let i = 0; i < 4; i++) {
      const td = document.createElement('td');
      tr.appendChild(td);
      row.cells.push(td);
      row.texts.push(null);
    }
    const td = document.createElement('td');
    td.appendChild(worded(button('', () => addToOpenPlaylist(row.track)), '+ playlist'));
    td.appendChild(worded(button('', () => loadOntoDeck(0, 'local-track:' + row.track.id, row.track.title)), 'Deck A'));
    td.appendChild(worded(button('', () => loadOntoDeck(1, 'local-track:' + row.track.id, row.track.title)), 'Deck B'));
    tr.appendChild(td);
    return row;
  }

  function fillTrackRow(row, t) {
    row.track = t;
    const texts = [t.title, t.artist, t.album, clock(t.duration_ms)];
    for (let i = 0; i < texts.length; i++) {
      if (row.texts[i] === texts[i]) continue;
      row.cells[i].textContent = texts[i];
      // The whole text where the column cuts it short.
      row.cells[i].title = i < 3 ? row.cells[i].textContent : '';
      row.texts[i] = texts[i];
    }
  }

  function drawTracks() {
    const total = tracksShown.length;
    // Where the rows begin, seen from the top of the view.
    const start = tracksAbove.body.getBoundingClientRect().top - trackScroll.getBoundingClientRect().top;
    // The view as high as it grows: a short table's view grows with the rows drawn.
    const height = Math.max(trackScroll.clientHeight, parseFloat(getComputedStyle(trackScroll).maxHeight) || 0,
      kTrackRowHeight * 10);
    const inView = Math.ceil(height / kTrackRowHeight);
    // A shorter answer can leave the view below its end until the view
    // follows: the last rows are drawn meanwhile.
    const first = Math.min(Math.max(0, Math.floor(-start / kTrackRowHeight) - kTrackSpare),
      Math.max(0, total - inView - 2 * kTrackSpare));
    const end = Math.min(total, Math.max(first, Math.ceil((height - start) / kTrackRowHeight)) + kTrackSpare);

    const next = new Map();
    const order = [];
    for (let i = first; i < end; i++) {
      const t = tracksShown[i];
      // An id listed twice gets a row of its own each time.
      let row = trackRows.get(t.id);
      if (row && !next.has(t.id)) trackRows.delete(t.id);
      else row = makeTrackRow();
      if (!next.has(t.id)) next.set(t.id, row);
      fillTrackRow(row, t);
      order.push(row.tr);
    }
    for (const row of trackRows.values()) row.tr.remove();
    trackRows = next;

    stretchTracks(tracksAbove, first * kTrackRowHeight);
    stretchTracks(tracksBelow, (total - end) * kTrackRowHeight);

    // Move only what is out of place: walk the wanted order against the table.
    let at = trackList.firstElementChild;
    for (const tr of order) {
      if (at === tr) at = at.nextElementSibling;
      else trackList.insertBefore(tr, at);
    }
    while (at) {
      const after = at.nextElementSibling;
      at.remove();
      at = after;
    }
  }

  function showTracks(tracks) {
    show($('track-result'), tracks.length + (tracks.length === 5000 ? '+' : '') + ' tracks', tracks.length ? true : null);
    tracksShown = tracks;
    drawTracks();
  }
  window.lorvaneShowTracks = showTracks;

  let tracksScrolled = false;
  trackScroll.addEventListener('scroll', () => {
    if (tracksScrolled) return;
    tracksScrolled = true;
    requestAnimationFrame(() => {
      tracksScrolled = false;
      drawTracks();
    });
  });

  let trackSearch = 0;
  async function refreshTracks() {
    const ticket = ++trackSearch;
    const args = {};
    if ($('track-folder').value) args.folderId = Number($('track-folder').value);
    if ($('track-query').value.trim()) args.query = $('track-query').value;
    let tracks;
    try {
      tracks = await api.invoke('library_tracks', args);
    } catch (e) {
      show($('track-result'), e.message, false);
      return;
    }
    if (ticket !== trackSearch) return;  // a newer search answered first
    showTracks(tracks);
  }
  $('track-form').addEventListener('submit', (ev) => { ev.preventDefault(); refreshTracks(); });
  $('track-query').addEventListener('input', () => refreshTracks());
  $('track-folder').addEventListener('change', () => refreshTracks());

  // Playlists: create, rename, delete; the open one lists its tracks.
  let openPlaylist = null;
  async function refreshPlaylists() {
    let playlists;
    try {
      playlists = await api.invoke('playlists_list');
    } catch (e) {
      show($('playlist-result'), e.message, false);
      return;
    }
    const list = $('playlist-list');
    list.replaceChildren();
    if (openPlaylist && !playlists.some((p) => p.id === openPlaylist.id)) openPlaylist = null;
    for (const p of playlists) {
      const li = document.createElement('li');
      if (openPlaylist && openPlaylist.id === p.id) {
        li.className = 'open';
        openPlaylist = p;
      }
      const label = span(iso(p.name) + ' · ' + p.tracks, 'grow');
      li.append(label,
        button('Open', () => { openPlaylist = p; refreshPlaylists(); }),
        button('Rename', () => renameInPlace(label, p.name, async (name) => {
          await api.invoke('playlist_rename', { id: p.id, name });
          show($('playlist-result'), 'Renamed to ' + iso(name.trim()) + '.', true);
        })),
        confirmButton('Delete', 'Delete ' + p.name + '?', async () => {
          try {
            await api.invoke('playlist_delete', { id: p.id });
          } catch (e) {
            show($('playlist-result'), e.message, false);
          }
        }));
      list.appendChild(li);
    }
    refreshOpenPlaylist();
  }

  async function refreshOpenPlaylist() {
    const list = $('playlist-tracks');
    if (!openPlaylist) {
      $('playlist-open-name').textContent = '';
      list.replaceChildren();
      return;
    }
    const p = openPlaylist;
    $('playlist-open-name').textContent = p.name;
    try {
      const tracks = await api.invoke('playlist_tracks', { id: p.id });
      list.replaceChildren(...tracks.map((t) => {
        const li = document.createElement('li');
        li.append(span(iso(t.title || t.id) + (t.artist ? ' · ' + iso(t.artist) : ''), 'grow'),
          worded(button('', () => loadOntoDeck(0, 'local-track:' + t.id, t.title || t.id)), 'Deck A'),
          worded(button('', () => loadOntoDeck(1, 'local-track:' + t.id, t.title || t.id)), 'Deck B'),
          button('Remove', async () => {
            try {
              await api.invoke('playlist_remove', { id: p.id, trackIds: [t.id] });
            } catch (e) {
              show($('playlist-result'), e.message, false);
            }
          }));
        return li;
      }));
    } catch (e) {
      show($('playlist-result'), e.message, false);
    }
  }

  async function addToOpenPlaylist(track) {
    if (!openPlaylist) {
      show($('playlist-result'), 'Open a playlist first.', false);
      return;
    }
    try {
      const added = await api.invoke('playlist_add', { id: openPlaylist.id, tracks: [track] });
      show($('playlist-result'), (added ? 'Added to ' : 'Already in ') + iso(openPlaylist.name) + '.', true);
    } catch (e) {
      show($('playlist-result'), e.message, false);
    }
  }

  $('playlist-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const id = await api.invoke('playlist_create', { name: $('playlist-name').value });
      openPlaylist = { id };
      $('playlist-name').value = '';
      show($('playlist-result'), 'Created.', true);
    } catch (e) {
      show($('playlist-result'), e.message, false);
    }
  });
  api.listen('playlists', refreshPlaylists);

  // Storage: usage of each kind with a button that empties it.
  const kindNames = { downloads: 'Downloads', stems: 'Stems', analysis: 'Saved analysis', models: 'Models' };
  async function refreshStorage() {
    let rows;
    try {
      rows = await api.invoke('storage_usage');
    } catch (e) {
      show($('storage-result'), e.message, false);
      return;
    }
    $('storage-list').replaceChildren(...rows.map((u) => {
      const tr = document.createElement('tr');
      for (const text of [kindNames[u.kind] || u.kind, bytes(u.bytes), String(u.items)]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      td.appendChild(confirmButton('Clear', 'Clear ' + (kindNames[u.kind] || u.kind) + '?', async () => {
        try {
          await api.invoke('storage_clear', { kind: u.kind });
          show($('storage-result'), (kindNames[u.kind] || u.kind) + ' cleared.', true);
        } catch (e) {
          show($('storage-result'), e.message, false);
        }
        refreshStorage();
      }));
      tr.appendChild(td);
      return tr;
    }));
  }
  api.listen('library-known', refreshStorage);

  async function refreshStats() {
    try {
      const s = await api.invoke('app_stats');
      show($('stats-result'), 'Processor ' + (s.cpu === null ? '–' : s.cpu.toFixed(1) + ' %') +
        ' · memory ' + bytes(s.memory) + ' of ' + bytes(s.memory_total) + ' · this program on disk ' + bytes(s.disk), true);
    } catch (e) {
      show($('stats-result'), e.message, false);
    }
  }
  $('stats-refresh').addEventListener('click', () => { refreshStats(); refreshStorage(); });

  refreshFolders();
  refreshTracks();
  refreshPlaylists();
  refreshStorage();
  refreshStats();

  // The median round trip of a call that does nothing, in microseconds. The
  // page's clock is coarse, so calls are timed in batches of 100 and the
  // median is taken over the batch averages.
  async function measureRoundTrip(calls) {
    const batch = 100;
    const batches = Math.max(1, Math.floor(calls / batch));
    const means = new Float64Array(batches);
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await api.invoke('deck_cancel_load', { deck: 2 });
      means[b] = (performance.now() - start) / batch;
    }
    means.sort();
    return Math.round(means[batches >> 1] * 1000);
  }
  window.lorvaneMeasureRoundTrip = measureRoundTrip;

  $('bridge-run').addEventListener('click', async () => {
    show($('bridge-result'), 'Measuring…', true);
    try {
      const us = await measureRoundTrip(1000);
      show($('bridge-result'), 'Median round trip: ' + us + ' µs', true);
    } catch (e) {
      show($('bridge-result'), e.message, false);
    }
  });

  // What the page keeps between runs in its own storage: the outputs, the
  // language and the mixer's settings. Written a moment after the last
  // change (and when the page goes), read once at start.
  const kSettingsKey = 'lorvane.page.settings';
  const settings = (() => {
    try {
      const kept = JSON.parse(localStorage.getItem(kSettingsKey));
      return kept && typeof kept === 'object' ? kept : {};
    } catch (e) {
      return {};
    }
  })();
  let settingsTimer = null;
  function writeSettings() {
    clearTimeout(settingsTimer);
    settingsTimer = null;
    try {
      localStorage.setItem(kSettingsKey, JSON.stringify(settings));
    } catch (e) {
      // Storage full or refused: the settings last only this run.
    }
  }
  function keepSettings() {
    if (!settingsTimer) settingsTimer = setTimeout(writeSettings, 250);
  }
  window.addEventListener('pagehide', writeSettings);

  // Decks: loading with progress, transport, waveform with playhead, hot
  // cues and loop, hot cues, loops, beat jump, tempo with its range, reset
  // and bend, EQ, filter, fader and an effect; the mixer's crossfader and
  // volumes, the sampler pads; output devices; meters from the native
  // side's reports.
  const kHotCues = 4;
  const kBend = 3;  // percent added while a bend button is held
  const KEYS = ['C', 'C♯', 'D', 'E♭', 'E', 'F', 'F♯', 'G', 'A♭', 'A', 'B♭', 'B'];
  // A deck's clock, "m:ss.t / m:ss.t". While the deck plays, the last three
  // digits of its position change ten times a second. A new text costs a
  // layout, the shaping of the text and a repaint far larger than its box,
  // so each of those digits is instead a column of the ten digits in a box
  // one line high, moved to the digit shown with a transform: a new time
  // moves up to three columns and repaints only their boxes. The rest of the
  // text is replaced only when it changes (about once a minute while
  // playing); a time of another shape is shown as plain text.
  const kClockLine = 20;  // px, the clock's line (style.css)
  function clockIn(box) {
    const lead = document.createTextNode('');
    const point = document.createTextNode('');
    const tail = document.createTextNode('');
    const columns = [];
    const cell = () => {
      const c = document.createElement('span');
      c.className = 'clock-digit';
      c.setAttribute('aria-hidden', 'true');
      const column = document.createElement('span');
      column.textContent = '0\n1\n2\n3\n4\n5\n6\n7\n8\n9';
      c.append(column);
      columns.push({ c, column, digit: -1 });
      return c;
    };
    const shown = box.textContent;
    box.textContent = '';
    // What is read out is the time itself, not the columns' digits.
    box.setAttribute('role', 'timer');
    box.append(lead, cell(), cell(), point, cell(), tail);
    let columnsShown = true;
    const text = (node, value) => { if (node.data !== value) node.data = value; };
    const clock = {
      set data(value) {
        if (box.getAttribute('aria-label') !== value) box.setAttribute('aria-label', value);
        const parts = /^(\d+:)(\d)(\d)\.(\d)( \/ .*)$/.exec(value);
        if (!parts) {
          text(lead, value);
          text(point, '');
          text(tail, '');
          if (columnsShown) for (const { c } of columns) c.hidden = true;
          columnsShown = false;
          return;
        }
        text(lead, parts[1]);
        text(point, '.');
        text(tail, parts[5]);
        if (!columnsShown) for (const { c } of columns) c.hidden = false;
        columnsShown = true;
        columns.forEach((col, i) => {
          const digit = Number(parts[i + 2]);
          if (col.digit === digit) return;
          col.digit = digit;
          col.column.style.transform = 'translateY(' + -digit * kClockLine + 'px)';
        });
      },
    };
    clock.data = shown;
    return clock;
  }
  window.lorvaneClock = clockIn;
  const decks = [0, 1].map((d) => {
    const root = $('panel-deck' + d);
    root.append($('deck-template').content.cloneNode(true));
    worded(root.querySelector('.deck-name'), root.dataset.name);
    const q = (cls) => root.querySelector('.' + cls);
    return {
      d, root, q, seq: 0, movedSeq: 0, movedAt: 0, duration: 0, peaks: null, position: 0, playing: false, endedSeq: 0, loading: 0,
      title: '', source: '', trackId: null, wave: null, drawn: null, time: '', peak: 0,
      cues: new Array(kHotCues).fill(null), loop: null, loopIn: null, bpm: null, key: null, bend: 0,
      marks: 0, shownBpm: '', head: null, waveWidth: 0,
      // What each frame changes, found once.
      el: { wave: q('deck-wave'), head: q('deck-head'), time: clockIn(q('deck-time')), meter: q('deck-meter') },
    };
  });
  let focusedDeck = 0;
  const clockTenths = (s) => {
    if (!(s >= 0)) s = 0;
    const m = Math.floor(s / 60), rest = s - m * 60;
    return m + ':' + (rest < 10 ? '0' : '') + rest.toFixed(1);
  };
  const send = (message) => api.invoke('audio_send', { message });
  const sendMany = (messages) => api.invoke('audio_send_many', { messages });
  function report(deck, text, ok) { show(deck.q('deck-result'), text, ok); }
  const baseName = (source) => {
    const path = source.replace(/^file:\/\//, '');
    const cut = path.lastIndexOf('/');
    return cut >= 0 && cut < path.length - 1 ? path.slice(cut + 1) : source;
  };

  // A failure's text with what to do about it, for the errors a person can
  // act on; others are shown as they are.
  const kModelFiles = ['htdemucs-v2-fp16.onnx', 'beat-this-mel-v1.onnx', 'beat-this-v1.onnx', 'firered-aed-v1.onnx',
    'skey-v1.onnx'];
  function advice(text) {
    const message = String(text);
    const model = /the model file (\S+) is missing from (.+?), and this build knows no digest/.exec(message);
    if (model) {
      return 'Tempo, key, beats (so beat loops and beat jump), vocals and stems need five model files, and ' +
        model[1] + ' is missing. Put ' + kModelFiles.join(', ') + ' in ' + model[2] + ' (the service\'s model ' +
        'host publishes them with their SHA-256 digests), or build with the digests (LORVANE_MODEL_SHA256_*) so ' +
        'that they download by themselves; then try again.';
    }
    if (/No such file or directory/.test(message)) return message;
    if (/nothing (is )?loaded/i.test(message)) return message + ': load a song onto the deck first.';
    if (/device|output|stream/i.test(message)) {
      return message + '. Pick another output under "Mixer and outputs" and press Open.';
    }
    return message;
  }
  window.lorvaneAdvice = advice;
  const failed = (deck) => (e) => report(deck, advice(e.message), false);

  // The waveform of a loaded song, drawn once into a canvas of its own; the
  // deck's canvas then only copies it and adds the loop, the hot cues and
  // the playhead.
  function renderWave(deck) {
    deck.wave = null;
    if (!deck.peaks) return;
    const canvas = deck.q('deck-wave');
    const wave = document.createElement('canvas');
    wave.width = canvas.width;
    wave.height = canvas.height;
    const ctx = wave.getContext('2d');
    const w = wave.width, h = wave.height;
    const n = deck.peaks.low.length;
    const bands = [['low', '#5b8cff', 0.8], ['mid', '#5ad18b', 0.8], ['high', '#e6e6e6', 0.5]];
    for (const [band, colour, alpha] of bands) {
      const values = deck.peaks[band];
      ctx.fillStyle = colour;
      ctx.globalAlpha = alpha;
      for (let x = 0; x < w; x++) {
        const from = Math.floor(x * n / w), to = Math.max(from + 1, Math.floor((x + 1) * n / w));
        let top = 0;
        for (let i = from; i < to && i < n; i++) top = Math.max(top, values[i]);
        const bar = (top / 255) * (h / 2);
        ctx.fillRect(x, h / 2 - bar, 1, bar * 2);
      }
    }
    deck.wave = wave;
  }

  // Drawing follows the meter reports (about 30 a second), at the rate the
  // eye needs: a frame comes at most every kFrameMs, as often as the clock's
  // tenths change (the playhead moves a pixel every second or so, and a level
  // bar shows the highest peak the reports brought since the last frame, so
  // no beat is lost between frames). Each frame the window shows costs the
  // program a copy of what changed in it, so no frame is spent faster than
  // the values shown change. Nothing is drawn while the window is hidden, and
  // in each frame only what changed since the last one. Frames come from a
  // timer, not an animation frame: animation frames keep the display's
  // vertical-blank clock in the program ticking 60 times a second for a page
  // that draws 10. A person's own action (a seek, a hot cue, a load) is drawn
  // at the next frame. A frame stays cheap: the waveform and its marks are
  // drawn only when they change; the playhead and the meter bars are small
  // elements moved with a transform, and so are the digits of the clock that
  // change while a deck plays; a text is replaced only when the value it
  // shows changes; nothing in a frame reads the layout (the waveform's width
  // on screen comes from a resize observer).
  const kFrameMs = 100;
  let frameAsked = false;
  let frameTimer = null;
  let lastFrame = -Infinity;
  let masterPeak = 0;
  const mixMeter = $('mix-meter');
  function frame() {
    frameAsked = false;
    frameTimer = null;
    if (document.hidden) return;
    lastFrame = performance.now();
    for (const deck of decks) {
      drawDeck(deck);
      deck.peak = 0;
    }
    drawMeter(mixMeter, masterPeak, 'master');
    masterPeak = 0;
  }
  // `soon`: a person's action, drawn at the next frame whatever the rate.
  function redraw(soon) {
    if (document.hidden) return;
    if (frameAsked) {
      if (soon) {
        clearTimeout(frameTimer);
        frameTimer = setTimeout(frame, 0);
      }
      return;
    }
    frameAsked = true;
    const wait = soon ? 0 : lastFrame + kFrameMs - performance.now();
    frameTimer = setTimeout(frame, wait > 4 ? wait : 0);
  }
  document.addEventListener('visibilitychange', () => { if (!document.hidden) redraw(true); });
  const shownMeters = {};
  const levelOf = (peak) => Math.round(Math.min(1, Math.max(0, peak || 0)) * 20) / 20;
  // The playhead, in whole pixels of the waveform's width on screen.
  const headOf = (deck) => {
    const w = deck.waveWidth;
    return deck.duration > 0 && w > 0 ? Math.round(Math.min(w - 2, (deck.position / deck.duration) * w)) : -1;
  };
  const timeOf = (deck) => clockTenths(deck.position) + ' / ' + clockTenths(deck.duration);
  // Whether a meter report changed anything shown: one that did not asks for
  // no frame.
  function reportShows() {
    for (const deck of decks) {
      if (deck.head !== headOf(deck) || deck.time !== timeOf(deck) ||
          shownMeters['deck' + deck.d] !== levelOf(deck.peak)) return true;
    }
    return shownMeters.master !== levelOf(masterPeak);
  }
  function drawMeter(bar, peak, key) {
    const level = levelOf(peak);
    if (shownMeters[key] === level) return;
    shownMeters[key] = level;
    bar.style.transform = 'scaleX(' + level + ')';
  }
  const kCueColours = ['#ffb000', '#ff6bd5', '#5ad1d1', '#b48cff'];
  // The waveform with the loop and the hot cues, when one of them changed.
  function drawWave(deck) {
    const key = (deck.wave ? 'w' : '-') + deck.marks;
    if (deck.drawn === key) return;
    deck.drawn = key;
    const canvas = deck.el.wave;
    const w = canvas.width, h = canvas.height;
    const x = (s) => Math.round(Math.min(w - 2, (s / deck.duration) * w));
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, w, h);
    if (deck.loop && deck.duration > 0) {
      ctx.fillStyle = 'rgba(90, 209, 139, 0.25)';
      ctx.fillRect(x(deck.loop.start), 0, Math.max(2, x(deck.loop.end) - x(deck.loop.start)), h);
    }
    if (deck.wave) ctx.drawImage(deck.wave, 0, 0);
    if (deck.duration > 0) {
      ctx.font = '10px sans-serif';
      deck.cues.forEach((c, i) => {
        if (c === null) return;
        ctx.fillStyle = kCueColours[i];
        ctx.fillRect(x(c), 0, 2, h);
        ctx.fillText(String(i + 1), x(c) + 3, 10);
      });
      if (deck.loopIn !== null && !deck.loop) {
        ctx.fillStyle = '#5ad18b';
        ctx.fillRect(x(deck.loopIn), 0, 2, h);
      }
    }
  }
  function drawDeck(deck) {
    drawWave(deck);
    const head = headOf(deck);
    if (deck.head !== head) {
      deck.head = head;
      const line = deck.el.head;
      if (head < 0) line.style.visibility = 'hidden';
      else {
        line.style.transform = 'translateX(' + head + 'px)';
        line.style.visibility = 'visible';
      }
    }
    const time = timeOf(deck);
    if (deck.time !== time) {
      deck.time = time;
      deck.el.time.data = time;
    }
    drawMeter(deck.el.meter, deck.peak || 0, 'deck' + deck.d);
  }
  // Cue marks or the loop changed: the waveform is drawn again.
  function marksChanged(deck) {
    deck.marks += 1;
    showCues(deck);
    redraw(true);
  }
  function showState(deck) {
    const state = deck.q('deck-state');
    state.textContent = words(!deck.wave && !deck.duration ? 'Empty' : deck.playing ? 'Playing' : 'Paused');
    state.classList.toggle('playing', deck.playing);
    deck.q('deck-play').classList.toggle('on', deck.playing);
    deck.q('deck-pause').classList.toggle('on', !deck.playing && deck.duration > 0);
  }

  function progressIdle(deck, idle) {
    const bar = deck.q('deck-progress');
    bar.classList.toggle('idle', idle);
    if (idle) bar.value = 0; else bar.removeAttribute('value');  // local files load without progress steps
  }

  // Hot cues of a song are kept with the song's source, so that they are
  // there again when it is loaded again.
  const cueKey = (source) => 'lorvane.cues.' + source;
  function loadCues(source) {
    try {
      const kept = JSON.parse(localStorage.getItem(cueKey(source)));
      if (Array.isArray(kept)) {
        return Array.from({ length: kHotCues }, (_, i) => (typeof kept[i] === 'number' ? kept[i] : null));
      }
    } catch (e) {
      // unreadable: none
    }
    return new Array(kHotCues).fill(null);
  }
  function keepCues(deck) {
    if (!deck.source) return;
    try {
      if (deck.cues.every((c) => c === null)) localStorage.removeItem(cueKey(deck.source));
      else localStorage.setItem(cueKey(deck.source), JSON.stringify(deck.cues));
    } catch (e) {
      // storage refused: the cues last only this run
    }
  }

  // Tempo and key of a library track, once it was analysed.
  async function readAnalysis(deck) {
    const id = deck.trackId;
    deck.bpm = null;
    deck.key = null;
    if (id !== null) {
      try {
        const found = await api.invoke('library_analysis', { ids: [id] });
        if (deck.trackId !== id) return;
        const f = found[id] && found[id].features;
        if (f) {
          deck.bpm = typeof f.bpm === 'number' && f.bpm > 0 ? f.bpm : null;
          if (typeof f.keyPitchClass === 'number') {
            deck.key = KEYS[f.keyPitchClass] + (f.keyMode === 'minor' ? ' minor' : ' major');
          }
        }
      } catch (e) {
        report(deck, advice(e.message), false);
      }
    }
    showTempo(deck);
  }
  api.listen('analysis', (e) => {
    for (const deck of decks) {
      if (e && e.status === 'done' && deck.trackId !== null && e.id === deck.trackId) readAnalysis(deck);
    }
  });

  // Loads a song onto a deck: the progress runs until the load answers; the
  // result line then says what was loaded (title and length), that the load
  // was cancelled, or the command's error in red. A newer load of the same
  // deck takes over the line and the bar. Answers when the load ended.
  async function loadOntoDeck(d, source, label) {
    const deck = decks[d];
    const ticket = ++deck.loading;
    const name = label || baseName(source);
    progressIdle(deck, false);
    report(deck, 'Loading ' + iso(name) + '…', null);
    const progress = new api.Channel((p) => { if (ticket === deck.loading) deck.q('deck-progress').value = p; });
    try {
      const loaded = await api.invoke('deck_load', { deck: d, source, onProgress: progress });
      if (ticket !== deck.loading) return;
      if (loaded === null) {
        report(deck, 'Load of ' + iso(name) + ' cancelled.', null);
        return;
      }
      deck.seq += 1;
      await sendMany([{ type: 'pause', deck: d, seq: deck.seq }, { type: 'loop', deck: d },
        { type: 'attach', deck: d, seq: ++deck.seq }]);
      deck.duration = loaded.duration;
      deck.peaks = loaded.peaks;
      deck.position = 0;
      movedHere(deck, deck.seq);
      deck.playing = false;
      deck.title = name;
      deck.source = source;
      deck.trackId = source.startsWith('local-track:') ? source.slice('local-track:'.length) : null;
      deck.cues = loadCues(source);
      deck.loop = null;
      deck.loopIn = null;
      deck.q('deck-title-text').textContent = name;
      deck.q('deck-title-text').title = source;
      renderWave(deck);
      marksChanged(deck);
      readAnalysis(deck);
      report(deck, 'Loaded ' + iso(name) + ' — ' + clockTenths(loaded.duration), true);
    } catch (e) {
      if (ticket === deck.loading) report(deck, advice(e.message), false);
    } finally {
      if (ticket === deck.loading) {
        progressIdle(deck, true);
        showState(deck);
        redraw(true);
      }
    }
  }
  window.lorvaneDeckLoad = loadOntoDeck;

  // Values beside the knobs.
  const percent = (v) => Math.round(v * 100) + ' %';
  const decibels = (v) => (v > 0 ? '+' : v < 0 ? '−' : '') + Math.abs(v).toFixed(1) + ' dB';
  function knobText(cls, v) {
    switch (cls) {
      case 'deck-trim': return v > 0 ? decibels(20 * Math.log10(v)) : '−∞ dB';
      case 'deck-high': case 'deck-mid': case 'deck-low': return v <= -26 ? words('kill') : decibels(v);
      case 'deck-filter':
        return v === 0 ? words('off') : words(v < 0 ? 'low-pass' : 'high-pass') + ' ' + percent(Math.abs(v));
      default: return percent(v);
    }
  }
  function showKnob(input) {
    const out = input.parentElement.querySelector('output');
    if (out) out.textContent = knobText(input.classList[0], Number(input.value));
  }

  function mixOf(deck) {
    const v = (cls) => Number(deck.q(cls).value);
    const filter = v('deck-filter');
    // Left of the middle closes the low-pass, right of it opens the high-pass.
    const lowpass = filter < 0 ? 20000 * Math.pow(200 / 20000, -filter) : 20000;
    const highpass = filter > 0 ? 10 * Math.pow(8000 / 10, filter) : 10;
    const fader = v('deck-fader');
    return { type: 'mix', deck: deck.d, trim: v('deck-trim'), highDb: v('deck-high'), midDb: v('deck-mid'),
      lowDb: v('deck-low'), lowpass, highpass, channel: fader * fader };
  }
  const rateNow = (deck) => 1 + (Number(deck.q('deck-tempo').value) + deck.bend) / 100;
  function rateOf(deck) {
    const value = Number(deck.q('deck-tempo').value);
    deck.q('deck-tempo-out').textContent = (value >= 0 ? '+' : '−') + Math.abs(value).toFixed(2) + ' %';
    showTempo(deck);
    return { type: 'rate', deck: deck.d, rate: rateNow(deck), keyLock: deck.q('deck-keylock').checked,
      tempoRange: Number(deck.q('deck-tempo-range').value) };
  }
  // The tempo at the current rate and the key; the beat-sized buttons work
  // only once a tempo is known.
  function showTempo(deck) {
    const bpm = deck.bpm ? (deck.bpm * rateNow(deck)).toFixed(1) + ' BPM' : '';
    if (bpm !== deck.shownBpm) {
      deck.shownBpm = bpm;
      deck.q('deck-bpm').textContent = bpm;
    }
    deck.q('deck-key').textContent = deck.key || '';
    const noTempo = !deck.bpm;
    for (const b of deck.root.querySelectorAll('.beat-sized')) {
      b.disabled = noTempo;
      b.title = noTempo ? 'Needs the song\'s tempo: analyse the track under "Track analysis".' : '';
    }
  }
  const beatSeconds = (deck) => (deck.bpm ? 60 / deck.bpm : null);  // in the song's own time

  function sendRate(deck) { send(rateOf(deck)).catch(failed(deck)); }
  function fxParamsOf(deck) {
    const name = deck.q('deck-fx-name').value;
    const beat = (beatSeconds(deck) || 0.5) * Number(deck.q('deck-fx-beats').value) / rateNow(deck);
    return { type: 'fxParams', deck: deck.d, power: Number(deck.q('deck-fx-power').value),
      x: Number(deck.q('deck-fx-x').value), beat: name ? beat : 0.5 };
  }

  function needSong(deck) {
    if (deck.duration > 0) return true;
    report(deck, 'Nothing is loaded on this deck: load a song first.', false);
    return false;
  }
  function seek(deck, seconds) {
    deck.position = Math.max(0, Math.min(deck.duration, seconds));
    movedHere(deck, deck.seq + 1);
    redraw(true);
    return send({ type: 'seek', deck: deck.d, seconds: deck.position, seq: ++deck.seq }).catch(failed(deck));
  }
  function play(deck) {
    if (!outputsOpen) {
      report(deck, 'No output is open: pick one under "Mixer and outputs" and press Open.', false);
      return;
    }
    if (!needSong(deck)) return;
    deck.playing = true;
    showState(deck);
    send({ type: 'play', deck: deck.d, seq: ++deck.seq }).catch(failed(deck));
  }
  function pause(deck) {
    deck.playing = false;
    showState(deck);
    send({ type: 'pause', deck: deck.d, seq: ++deck.seq }).catch(failed(deck));
  }
  const playPause = (deck) => (deck.playing ? pause(deck) : play(deck));

  // Hot cues: an empty one is set at the playhead, a set one jumps there;
  // delete empties it.
  function hotCue(deck, i) {
    if (!needSong(deck)) return;
    if (deck.cues[i] === null) {
      deck.cues[i] = deck.position;
      keepCues(deck);
      marksChanged(deck);
      report(deck, 'Hot cue ' + (i + 1) + ' set at ' + clockTenths(deck.position) + '.', true);
    } else {
      seek(deck, deck.cues[i]);
    }
  }
  function deleteCue(deck, i) {
    if (deck.cues[i] === null) return;
    deck.cues[i] = null;
    keepCues(deck);
    marksChanged(deck);
    report(deck, 'Hot cue ' + (i + 1) + ' deleted.', null);
  }
  function showCues(deck) {
    deck.cues.forEach((c, i) => {
      const b = deck.q('deck-cue-' + i);
      b.classList.toggle('on', c !== null);
      b.title = c === null ? 'Set hot cue ' + (i + 1) + ' at the playhead' : 'Jump to ' + clockTenths(c);
      deck.q('deck-cue-del-' + i).disabled = c === null;
    });
    deck.q('deck-loop-exit').classList.toggle('on', !!deck.loop);
    deck.q('deck-loop-in').classList.toggle('on', deck.loopIn !== null && !deck.loop);
  }

  // Loops: in and out at the playhead, halve and double the active one,
  // beat loops from the playhead once the tempo is known.
  function setLoop(deck, start, end) {
    deck.loop = { start, end };
    deck.loopIn = null;
    marksChanged(deck);
    report(deck, 'Looping ' + clockTenths(start) + ' – ' + clockTenths(end) + '.', true);
    return send({ type: 'loop', deck: deck.d, start, end }).catch(failed(deck));
  }
  function loopIn(deck) {
    if (!needSong(deck)) return;
    deck.loopIn = deck.position;
    if (deck.loop) {
      deck.loop = null;
      send({ type: 'loop', deck: deck.d }).catch(failed(deck));
    }
    marksChanged(deck);
    report(deck, 'Loop in at ' + clockTenths(deck.position) + ': press Out to close the loop.', null);
  }
  function loopOut(deck) {
    if (!needSong(deck)) return;
    const start = deck.loopIn !== null ? deck.loopIn : deck.loop ? deck.loop.start : null;
    if (start === null) {
      report(deck, 'Press In first, at the loop\'s start.', false);
      return;
    }
    if (deck.position <= start + 0.02) {
      report(deck, 'The loop\'s end must come after its start: press Out later in the song.', false);
      return;
    }
    setLoop(deck, start, deck.position);
  }
  function loopScale(deck, factor) {
    if (!deck.loop) {
      report(deck, 'No loop is active: set one with In and Out (or a beat loop) first.', false);
      return;
    }
    const length = Math.min(120, Math.max(0.02, (deck.loop.end - deck.loop.start) * factor));
    setLoop(deck, deck.loop.start, Math.min(deck.duration, deck.loop.start + length));
  }
  function loopExit(deck) {
    if (!deck.loop && deck.loopIn === null) return;
    deck.loop = null;
    deck.loopIn = null;
    marksChanged(deck);
    report(deck, words('Loop off.'), null);
    send({ type: 'loop', deck: deck.d }).catch(failed(deck));
  }
  function beatLoop(deck, beats) {
    if (!needSong(deck) || !beatSeconds(deck)) return;
    setLoop(deck, deck.position, Math.min(deck.duration, deck.position + beats * beatSeconds(deck)));
  }
  function beatJump(deck, direction) {
    if (!needSong(deck) || !beatSeconds(deck)) return;
    seek(deck, deck.position + direction * Number(deck.q('deck-jump-size').value) * beatSeconds(deck));
  }

  function bend(deck, amount) {
    if (deck.bend === amount) return;
    deck.bend = amount;
    sendRate(deck);
  }
  function holdButton(button, down, up) {
    button.addEventListener('pointerdown', (ev) => { button.setPointerCapture(ev.pointerId); down(); });
    for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) button.addEventListener(end, up);
  }

  function setTempoRange(deck, range) {
    const fader = deck.q('deck-tempo');
    fader.min = String(-range);
    fader.max = String(range);
    fader.step = range > 8 ? '0.05' : '0.01';
    deck.q('deck-tempo-range').value = String(range);
  }

  function fxChanged(deck) {
    const name = deck.q('deck-fx-name').value;
    deck.q('deck-fx-hit').disabled = name !== 'kick' && name !== 'clap';
    sendMany([{ type: 'setFx', deck: deck.d, name: name || null }, fxParamsOf(deck)]).catch(failed(deck));
  }
  function fxHit(deck) {
    const name = deck.q('deck-fx-name').value;
    if (name !== 'kick' && name !== 'clap') return;
    send({ type: 'fxHit', deck: deck.d, seconds: 0 }).catch(failed(deck));
  }

  // The settings of a deck's channel that are kept between runs.
  const kDeckKept = ['deck-trim', 'deck-high', 'deck-mid', 'deck-low', 'deck-filter', 'deck-fader'];
  function keepDeck(deck) {
    settings.decks = settings.decks || [];
    const kept = { range: Number(deck.q('deck-tempo-range').value), keyLock: deck.q('deck-keylock').checked };
    for (const cls of kDeckKept) kept[cls.slice(5)] = Number(deck.q(cls).value);
    settings.decks[deck.d] = kept;
    keepSettings();
  }
  function restoreDeck(deck) {
    const kept = settings.decks && settings.decks[deck.d];
    if (!kept || typeof kept !== 'object') return;
    if ([8, 16, 50].includes(kept.range)) setTempoRange(deck, kept.range);
    deck.q('deck-keylock').checked = kept.keyLock === true;
    for (const cls of kDeckKept) {
      const v = kept[cls.slice(5)];
      if (typeof v === 'number' && Number.isFinite(v)) deck.q(cls).value = String(v);
    }
  }

  for (const deck of decks) {
    const cues = deck.q('deck-cues');
    for (let i = 0; i < kHotCues; i++) {
      const b = button(String(i + 1), (ev) => (ev.shiftKey ? deleteCue(deck, i) : hotCue(deck, i)));
      b.classList.add('deck-cue-' + i, 'hot-cue');
      const del = button('×', () => deleteCue(deck, i));
      del.classList.add('deck-cue-del-' + i, 'cue-delete');
      del.title = 'Delete hot cue ' + (i + 1);
      cues.append(b, del);
    }
    for (const beats of [1, 2, 4, 8]) {
      const b = button(String(beats), () => beatLoop(deck, beats));
      b.classList.add('beat-sized');
      deck.q('deck-beatloops').append(b);
    }
    deck.q('deck-jump-back').classList.add('beat-sized');
    deck.q('deck-jump-forward').classList.add('beat-sized');

    deck.root.addEventListener('pointerdown', () => { focusedDeck = deck.d; markFocus(); });
    deck.q('deck-load').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const source = deck.q('deck-source').value.trim();
      if (source) loadOntoDeck(deck.d, source);
      else report(deck, 'Type the path of a song, or press Deck A or Deck B beside a track under "Tracks".', false);
    });
    deck.q('deck-cancel').addEventListener('click', () => {
      api.invoke('deck_cancel_load', { deck: deck.d }).catch(failed(deck));
    });
    deck.q('deck-play').addEventListener('click', () => play(deck));
    deck.q('deck-pause').addEventListener('click', () => pause(deck));
    deck.q('deck-wave').addEventListener('click', (ev) => {
      if (!(deck.duration > 0)) return;
      const box = ev.target.getBoundingClientRect();
      seek(deck, Math.max(0, Math.min(1, (ev.clientX - box.left) / box.width)) * deck.duration);
    });
    // The waveform's width on screen, for the playhead, kept as the layout
    // changes it rather than read in each frame.
    new ResizeObserver((entries) => {
      const width = Math.round(entries[entries.length - 1].contentRect.width);
      if (width === deck.waveWidth) return;
      deck.waveWidth = width;
      deck.head = null;
      redraw(true);
    }).observe(deck.el.wave);
    deck.q('deck-loop-in').addEventListener('click', () => loopIn(deck));
    deck.q('deck-loop-out').addEventListener('click', () => loopOut(deck));
    deck.q('deck-loop-halve').addEventListener('click', () => loopScale(deck, 0.5));
    deck.q('deck-loop-double').addEventListener('click', () => loopScale(deck, 2));
    deck.q('deck-loop-exit').addEventListener('click', () => loopExit(deck));
    deck.q('deck-jump-back').addEventListener('click', () => beatJump(deck, -1));
    deck.q('deck-jump-forward').addEventListener('click', () => beatJump(deck, 1));

    deck.q('deck-tempo').addEventListener('input', () => sendRate(deck));
    deck.q('deck-keylock').addEventListener('change', () => { sendRate(deck); keepDeck(deck); });
    deck.q('deck-tempo-range').addEventListener('change', (ev) => {
      setTempoRange(deck, Number(ev.target.value));
      sendRate(deck);
      keepDeck(deck);
    });
    deck.q('deck-tempo-reset').addEventListener('click', () => {
      deck.q('deck-tempo').value = '0';
      sendRate(deck);
    });
    holdButton(deck.q('deck-bend-down'), () => bend(deck, -kBend), () => bend(deck, 0));
    holdButton(deck.q('deck-bend-up'), () => bend(deck, kBend), () => bend(deck, 0));
    for (const cls of kDeckKept) {
      deck.q(cls).addEventListener('input', (ev) => {
        showKnob(ev.target);
        send(mixOf(deck)).catch(failed(deck));
        keepDeck(deck);
      });
    }
    deck.q('deck-cue').addEventListener('change', (ev) => {
      send({ type: 'cueSend', deck: deck.d, gain: ev.target.checked ? 1 : 0 }).catch(failed(deck));
      if (ev.target.checked && !headsetOpen) {
        report(deck, 'The headphones are closed, so Cue is heard nowhere: pick a headphone output under ' +
          '"Mixer and outputs" and press Open.', false);
      }
    });
    deck.q('deck-fx-name').addEventListener('change', () => fxChanged(deck));
    for (const cls of ['deck-fx-power', 'deck-fx-x']) {
      deck.q(cls).addEventListener('input', (ev) => { showKnob(ev.target); send(fxParamsOf(deck)).catch(failed(deck)); });
    }
    deck.q('deck-fx-beats').addEventListener('change', () => send(fxParamsOf(deck)).catch(failed(deck)));
    deck.q('deck-fx-hit').addEventListener('click', () => fxHit(deck));

    // A list chosen from gives the keys back to the decks.
    for (const select of deck.root.querySelectorAll('select')) {
      select.addEventListener('change', () => select.blur());
    }
    restoreDeck(deck);
    for (const input of deck.root.querySelectorAll('input[type=range]')) showKnob(input);
    rateOf(deck);
    showState(deck);
    showCues(deck);
  }
  function markFocus() {
    for (const deck of decks) deck.root.classList.toggle('focused', deck.d === focusedDeck);
  }
  markFocus();
  redraw(true);

  // The mixer: crossfader, master, headphones and sampler volumes.
  function crossfade() {
    const x = Number($('mix-crossfader').value);
    return [{ type: 'output', deck: 0, gain: Math.cos(x * Math.PI / 2) },
      { type: 'output', deck: 1, gain: Math.sin(x * Math.PI / 2) }];
  }
  const mixFailed = (e) => show($('outputs-result'), advice(e.message), false);
  const kMixer = { crossfader: 'mix-crossfader', master: 'mix-master', headset: 'mix-headset', sampler: 'mix-sampler' };
  function showMixer() {
    const x = Number($('mix-crossfader').value);
    $('mix-crossfader-out').textContent = x === 0.5 ? 'centre' : x < 0.5 ? 'A ' + percent(1 - x) : 'B ' + percent(x);
    for (const id of ['mix-master', 'mix-headset', 'mix-sampler']) $(id + '-out').textContent = percent(Number($(id).value));
  }
  function keepMixer() {
    settings.mixer = {};
    for (const [name, id] of Object.entries(kMixer)) settings.mixer[name] = Number($(id).value);
    keepSettings();
  }
  if (settings.mixer && typeof settings.mixer === 'object') {
    for (const [name, id] of Object.entries(kMixer)) {
      const v = settings.mixer[name];
      if (typeof v === 'number' && Number.isFinite(v)) $(id).value = String(v);
    }
  }
  showMixer();
  function setCrossfader(x) {
    $('mix-crossfader').value = String(x);
    showMixer();
    keepMixer();
    return sendMany(crossfade()).catch(mixFailed);
  }
  $('mix-crossfader').addEventListener('input', (ev) => setCrossfader(Number(ev.target.value)));
  $('mix-master').addEventListener('input', (ev) => {
    showMixer();
    keepMixer();
    send({ type: 'volume', value: Number(ev.target.value) }).catch(mixFailed);
  });
  $('mix-headset').addEventListener('input', (ev) => {
    showMixer();
    keepMixer();
    send({ type: 'headsetVolume', value: Number(ev.target.value) }).catch(mixFailed);
  });
  $('mix-sampler').addEventListener('input', (ev) => {
    showMixer();
    keepMixer();
    api.invoke('sampler_volume', { value: Number(ev.target.value) }).catch(mixFailed);
  });

  // Sampler pads: short sounds made here and loaded into the engine once
  // its outputs are open; a pad plays its sound on the master.
  const kPadRate = 24000;
  function padSound(seconds, sample) {
    const frames = Math.round(seconds * kPadRate);
    const out = new Array(frames * 2);
    for (let i = 0; i < frames; i++) {
      const v = Math.round(sample(i / kPadRate, i / frames) * 10000) / 10000;
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
    return out;
  }
  let noise = 1;
  const white = () => {
    noise = (noise * 1103515245 + 12345) & 0x7fffffff;
    return noise / 0x3fffffff - 1;
  };
  const saw = (t, hz) => 2 * ((t * hz) % 1) - 1;
  const pads = [
    { name: 'Horn', make: () => padSound(0.9, (t, p) =>
      0.35 * (saw(t, 311) + saw(t, 392) * 0.8) * Math.min(1, t * 40) * (p > 0.85 ? (1 - p) / 0.15 : 1)) },
    { name: 'Riser', make: () => padSound(1.0, (t, p) => 0.5 * Math.sin(2 * Math.PI * (200 * t + 700 * t * t)) * p) },
    { name: 'Clap', make: () => padSound(0.3, (t) => 0.7 * white() * Math.exp(-t * 25)) },
    { name: 'Bell', make: () => padSound(1.0, (t) =>
      0.5 * (Math.sin(2 * Math.PI * 1318.5 * t) + 0.5 * Math.sin(2 * Math.PI * 3296 * t)) * Math.exp(-t * 4)) },
  ];
  let padsLoaded = null;
  function loadPads() {
    padsLoaded = Promise.all(pads.map((p, id) =>
      api.invoke('sampler_load', { id, rate: kPadRate, samples: p.make() })))
      .then(() => api.invoke('sampler_volume', { value: Number($('mix-sampler').value) }))
      .then(() => true, (e) => { show($('sampler-result'), advice(e.message), false); return false; });
    return padsLoaded;
  }
  async function firePad(id) {
    if (!outputsOpen || !padsLoaded || !(await padsLoaded)) {
      show($('sampler-result'), 'The sampler plays once an output is open: pick one under "Outputs" and press Open.', false);
      return;
    }
    try {
      await api.invoke('sampler_play', { id, delay: 0 });
      show($('sampler-result'), words(pads[id].name) + '.', null);
    } catch (e) {
      show($('sampler-result'), advice(e.message), false);
    }
  }
  const kPadKeys = ['5', '6', 'T', 'Y'];
  pads.forEach((p, id) => {
    const b = worded(button('', () => firePad(id)), p.name);
    b.classList.add('pad');
    b.title = 'Key ' + kPadKeys[id];
    $('sampler-pads').append(b);
  });

  // Output devices: every device of every host, master and headphones
  // chosen separately. The chosen ones (the defaults at first) open by
  // themselves at page start.
  let outputsOpen = false;
  let headsetOpen = false;
  async function listOutputs() {
    try {
      const outputs = await api.invoke('audio_list_outputs');
      for (const id of ['outputs-master', 'outputs-headset']) {
        const select = $(id);
        const keep = select.value;
        select.replaceChildren(select.options[0]);
        for (const o of outputs) {
          const opt = document.createElement('option');
          opt.value = o.id;
          opt.textContent = o.name + (o.is_default ? ' (default)' : '') + ' — ' + o.channels + ' ch, ' + o.sample_rate + ' Hz';
          opt.title = o.id;
          select.appendChild(opt);
        }
        select.value = keep;
        if (select.value !== keep) select.value = '';
      }
      return outputs;
    } catch (e) {
      mixFailed(e);
      return null;
    }
  }
  function showHeadset() {
    show($('outputs-headset-hint'), headsetOpen ? '' : 'The headphones are closed (Cue is heard nowhere): pick a ' +
      'headphone output under "Headphones" (another device than the master, or outputs 3–4 of a four-output ' +
      'sound card) and press Open.', null);
  }
  async function openOutputs() {
    show($('outputs-result'), 'Opening the outputs…', null);
    try {
      await api.invoke('audio_set_devices', { master: $('outputs-master').value, headset: $('outputs-headset').value });
      outputsOpen = true;
      // The engine starts from its defaults: send the page's settings again.
      await sendMany([...decks.flatMap((deck) => [mixOf(deck), rateOf(deck)]), ...crossfade(),
        { type: 'volume', value: Number($('mix-master').value) },
        { type: 'headsetVolume', value: Number($('mix-headset').value) }]);
      loadPads();
      const status = await api.invoke('audio_status');
      headsetOpen = !!status.headset_rate;
      show($('outputs-result'), 'Master at ' + status.master_rate + ' Hz' +
        (status.headset_rate ? ', headphones at ' + status.headset_rate + ' Hz' : ', headphones closed'), true);
      showHeadset();
      settings.outputs = { master: $('outputs-master').value, headset: $('outputs-headset').value };
      keepSettings();
    } catch (e) {
      outputsOpen = false;
      mixFailed(e);
    }
  }
  $('outputs-refresh').addEventListener('click', async () => {
    const outputs = await listOutputs();
    if (outputs) {
      show($('outputs-result'), outputs.length ? outputs.length + ' outputs' :
        'No output device found: connect one and press List outputs again.', outputs.length ? null : false);
    }
  });
  $('outputs-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    openOutputs();
  });

  // The page put the playhead of `deck` somewhere itself (a seek, a load),
  // with the deck message numbered `seq`. A report made before the mixer
  // had that message (a smaller seq) still shows the old place: its position
  // is not taken, unless the message is a second old (the desk may have
  // dropped it for a controller's newer move).
  const kMovedMs = 1000;
  function movedHere(deck, seq) {
    deck.movedSeq = seq;
    deck.movedAt = performance.now();
  }
  const staleReport = (deck, m) => m.seq < deck.movedSeq && performance.now() - deck.movedAt < kMovedMs;

  // Meters: positions and levels about 30 times a second while they change.
  api.invoke('audio_subscribe', {
    onReport: new api.Channel((r) => {
      r.decks.forEach((m, d) => {
        const deck = decks[d];
        if (!deck) return;
        if (!staleReport(deck, m)) deck.position = m.position;
        deck.peak = Math.max(deck.peak, m.peak || 0);
        if (m.ended_seq !== deck.endedSeq) {
          deck.endedSeq = m.ended_seq;
          if (m.ended_seq === m.seq && deck.playing) {
            deck.playing = false;
            showState(deck);
          }
        }
      });
      masterPeak = Math.max(masterPeak, r.master_peak || 0);
      if (reportShows()) redraw();
    }),
  }).catch(mixFailed);

  // Keys for the decks, the sampler and the crossfader; never while a text
  // field (or a list) has the focus, and never with Ctrl, Alt or Super, which
  // belong to the menus.
  function typing(target) {
    if (!target || !target.tagName) return false;
    if (target.isContentEditable) return true;
    if (target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
    if (target.tagName !== 'INPUT') return false;
    return !['range', 'checkbox', 'radio', 'button', 'submit'].includes(target.type);
  }
  const kDeckKeys = [
    { play: 'd', cues: ['1', '2', '3', '4'], in: 'q', out: 'w', exit: 'e', halve: 'a', double: 's',
      back: 'z', forward: 'x', bendDown: 'c', bendUp: 'v', hit: 'f' },
    { play: 'l', cues: ['7', '8', '9', '0'], in: 'u', out: 'i', exit: 'o', halve: 'j', double: 'k',
      back: 'n', forward: 'm', bendDown: ',', bendUp: '.', hit: 'h' },
  ];
  // The key's own character without Shift: digits from their codes.
  const keyOf = (ev) => (/^Digit\d$/.test(ev.code) ? ev.code.slice(5) : ev.key.toLowerCase());
  document.addEventListener('keydown', (ev) => {
    // Escape leaves a field, so that the keys act again.
    if (ev.key === 'Escape' && document.activeElement && document.activeElement !== document.body) {
      document.activeElement.blur();
      return;
    }
    if (ev.ctrlKey || ev.altKey || ev.metaKey || typing(ev.target)) return;
    const key = keyOf(ev);
    for (const [d, keys] of kDeckKeys.entries()) {
      const deck = decks[d];
      const act = (f) => { ev.preventDefault(); focusedDeck = d; markFocus(); if (!ev.repeat) f(); };
      const cue = keys.cues.indexOf(key);
      if (cue >= 0) return act(() => (ev.shiftKey ? deleteCue(deck, cue) : hotCue(deck, cue)));
      if (key === keys.bendDown || key === keys.bendUp) {
        ev.preventDefault();
        return bend(deck, key === keys.bendUp ? kBend : -kBend);
      }
      switch (key) {
        case keys.play: return act(() => playPause(deck));
        case keys.in: return act(() => loopIn(deck));
        case keys.out: return act(() => loopOut(deck));
        case keys.exit: return act(() => loopExit(deck));
        case keys.halve: return act(() => loopScale(deck, 0.5));
        case keys.double: return act(() => loopScale(deck, 2));
        case keys.back: return act(() => beatJump(deck, -1));
        case keys.forward: return act(() => beatJump(deck, 1));
        case keys.hit: return act(() => fxHit(deck));
        default: break;
      }
    }
    const pad = kPadKeys.map((k) => k.toLowerCase()).indexOf(key);
    if (pad >= 0 && !ev.repeat) {
      ev.preventDefault();
      firePad(pad);
      return;
    }
    const fader = { '[': 0, '\\': 0.5, ']': 1 }[key];
    if (fader !== undefined) {
      ev.preventDefault();
      setCrossfader(fader);
    }
  });
  document.addEventListener('keyup', (ev) => {
    const key = keyOf(ev);
    for (const [d, keys] of kDeckKeys.entries()) {
      if (key === keys.bendDown || key === keys.bendUp) bend(decks[d], 0);
    }
  });

  // The menus' page events: Playback ▸ Play/Pause acts on the deck last
  // used; File ▸ Add Music Folder… brings the folder field; a language
  // chosen in the menus turns the page to it.
  api.listen('menu', (id) => {
    if (id === 'play') {
      playPause(decks[focusedDeck]);
    } else if (id === 'add-folder') {
      $('panel-folders').scrollIntoView({ block: 'center' });
      $('folder-path').focus();
      show($('folder-result'), 'Type the folder\'s path and press Add folder.', null);
    } else if (typeof id === 'string' && id.startsWith('lang:')) {
      applyLanguage(id.slice(5));
    }
  });
  window.lorvaneDecks = () => decks.map((deck) => ({ position: deck.position, playing: deck.playing,
    cues: deck.cues.slice(), loop: deck.loop, bpm: deck.bpm, duration: deck.duration }));

  // The page is ready once the outputs were listed and opened (or failed).
  window.lorvanePageReady = (async () => {
    const outputs = await listOutputs();
    if (outputs && outputs.length === 0) {
      show($('outputs-result'), 'No output device found: connect one and press List outputs.', false);
      return;
    }
    const kept = settings.outputs;
    if (outputs && kept && typeof kept === 'object') {
      const missing = [];
      for (const [name, id] of [['master', 'outputs-master'], ['headset', 'outputs-headset']]) {
        if (typeof kept[name] !== 'string' || !kept[name]) continue;
        $(id).value = kept[name];
        if ($(id).value !== kept[name]) missing.push(kept[name]);
      }
      if (missing.length) {
        show($('outputs-result'), 'Not connected now: ' + missing.join(', ') + '; the default is used instead.', false);
      }
    }
    if (outputs) await openOutputs();
  })();

  // The page's language follows the menus' (and the list under "Language
  // and updates"): Persian lays the page out right to left.
  function applyLanguage(code) {
    const fa = code === 'fa';
    document.documentElement.lang = fa ? 'fa' : 'en';
    document.documentElement.dir = fa ? 'rtl' : 'ltr';
    $('menu-language').value = fa ? 'fa' : 'en';
    translate(fa);
    if (settings.language !== (fa ? 'fa' : 'en')) {
      settings.language = fa ? 'fa' : 'en';
      keepSettings();
    }
  }
  $('menu-language').addEventListener('change', async (ev) => {
    const code = ev.target.value;
    applyLanguage(code);
    try {
      await api.invoke('menu_language', { locale: code });
      show($('menu-result'), code === 'fa' ? 'منوها و این صفحه به فارسی.' : 'Menus and page in English.', true);
    } catch (e) {
      show($('menu-result'), advice(e.message), false);
    }
  });
  if (settings.language === 'fa') {
    applyLanguage('fa');
    api.invoke('menu_language', { locale: 'fa' }).catch((e) => show($('menu-result'), advice(e.message), false));
  }
})();
