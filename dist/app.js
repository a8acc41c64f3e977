'use strict';

// The stand-in interface: the desk (two decks and the mixer) on top, the
// library below, further panels after it, and the diagnostics folded away.
// Nothing runs while nothing changes: drawing happens in animation frames
// only when a value on screen changed.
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
  // A button that asks first: the first click arms it (for four seconds) and
  // shows the question on it, the second runs the action.
  function confirmButton(label, question, action) {
    let timer = null;
    const disarm = () => {
      clearTimeout(timer);
      timer = null;
      b.classList.remove('armed');
      b.textContent = label;
    };
    const b = button(label, () => {
      if (!timer) {
        b.classList.add('armed');
        b.textContent = question;
        timer = setTimeout(disarm, 4000);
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
    select.replaceChildren(new Option('All folders', ''));
    for (const f of folders) {
      const li = document.createElement('li');
      li.dataset.folder = String(f.id);
      li.dataset.name = f.name;
      const name = span(f.name + ' · ' + f.tracks + ' tracks' + (f.missing ? ' · missing' : ''), 'grow');
      name.title = f.path;
      if (f.missing) name.classList.add('missing');
      li.append(name,
        button('Rescan', async () => {
          try {
            await api.invoke('library_rescan', { folderId: f.id });
            show($('folder-result'), 'Scanning ' + f.name + '…', null);
          } catch (e) {
            show($('folder-result'), e.message, false);
          }
        }),
        confirmButton('Remove', 'Remove ' + f.name + '?', async () => {
          try {
            await api.invoke('library_remove_folder', { folderId: f.id });
            show($('folder-result'), 'Removed ' + f.name + '.', true);
            refreshFolders();
            refreshTracks();
          } catch (e) {
            show($('folder-result'), e.message, false);
          }
        }));
      list.appendChild(li);
      select.appendChild(new Option(f.name, String(f.id)));
    }
    select.value = chosen;
    if (select.value !== chosen) select.value = '';
  }

  $('folder-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const path = $('folder-path').value.trim();
    try {
      const id = await api.invoke('library_add_folder', { path });
      show($('folder-result'), 'Scanning the new folder…', null);
      scanning.add(id);
      $('folder-path').value = '';
      refreshFolders();
    } catch (e) {
      show($('folder-result'), e.message, false);
    }
  });

  // One line for the folders: the latest scan's progress replaces it, and
  // its end replaces the progress.
  let scanRefresh = null;
  const scanning = new Set();
  const folderName = (id) => {
    const li = $('folder-list').querySelector('[data-folder="' + Number(id) + '"]');
    return li ? li.dataset.name : 'folder ' + id;
  };
  api.listen('library-scan', (p) => {
    if (p.finished) scanning.delete(p.folder_id); else scanning.add(p.folder_id);
    show($('folder-result'), p.finished
      ? 'Scanned ' + folderName(p.folder_id) + ': ' + p.total + ' files.'
      : 'Scanning ' + folderName(p.folder_id) + ': ' + p.done + ' of ' + p.total + ' files…', p.finished ? true : null);
    // The lists follow the scan, at most a few times a second.
    if (p.finished || !scanRefresh) {
      clearTimeout(scanRefresh);
      scanRefresh = setTimeout(() => { scanRefresh = null; refreshFolders(); refreshTracks(); }, p.finished ? 0 : 500);
    }
  });

  // Tracks: one folder or all, narrowed by the search box.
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
    show($('track-result'), tracks.length + (tracks.length === 5000 ? '+' : '') + ' tracks', tracks.length ? true : null);
    const rows = tracks.map((t) => {
      const tr = document.createElement('tr');
      for (const text of [t.title, t.artist, t.album, clock(t.duration_ms)]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      td.appendChild(button('+ playlist', () => addToOpenPlaylist(t)));
      td.appendChild(button('Deck A', () => loadOntoDeck(0, 'local-track:' + t.id, t.title)));
      td.appendChild(button('Deck B', () => loadOntoDeck(1, 'local-track:' + t.id, t.title)));
      tr.appendChild(td);
      return tr;
    });
    $('track-list').replaceChildren(...rows);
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
      const label = span(p.name + ' · ' + p.tracks, 'grow');
      li.append(label,
        button('Open', () => { openPlaylist = p; refreshPlaylists(); }),
        button('Rename', () => renameInPlace(label, p.name, async (name) => {
          await api.invoke('playlist_rename', { id: p.id, name });
          show($('playlist-result'), 'Renamed to ' + name.trim() + '.', true);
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
        li.append(span((t.title || t.id) + (t.artist ? ' · ' + t.artist : ''), 'grow'),
          button('Deck A', () => loadOntoDeck(0, 'local-track:' + t.id, t.title || t.id)),
          button('Deck B', () => loadOntoDeck(1, 'local-track:' + t.id, t.title || t.id)),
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
      show($('playlist-result'), added ? 'Added to ' + openPlaylist.name + '.' : 'Already in ' + openPlaylist.name + '.', true);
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

  // Decks: loading with progress, transport, waveform overview, tempo, EQ,
  // filter and fader; the mixer's crossfader and volumes; output devices;
  // meters from the native side's reports.
  const decks = [0, 1].map((d) => {
    const root = $('panel-deck' + d);
    const q = (cls) => root.querySelector('.' + cls);
    return {
      d, root, q, seq: 0, duration: 0, peaks: null, position: 0, playing: false, endedSeq: 0, loading: 0,
      title: '', wave: null, drawn: null, time: '', meter: -1,
    };
  });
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

  // The waveform of a loaded song, drawn once into a canvas of its own; the
  // deck's canvas then only copies it and adds the playhead.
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

  // Drawing waits for the next animation frame (none while the page is
  // hidden), at most ten times a second (every frame repaints the window,
  // which costs the most), and touches only what changed since the last one.
  const kFrameMs = 100;
  let frameAsked = false;
  let lastFrame = 0;
  function redraw() {
    if (frameAsked) return;
    frameAsked = true;
    const wait = Math.max(0, lastFrame + kFrameMs - performance.now());
    setTimeout(() => requestAnimationFrame((now) => {
      frameAsked = false;
      lastFrame = now;
      for (const deck of decks) drawDeck(deck);
      drawMeter($('mix-meter'), masterPeak, 'master');
    }), wait);
  }
  const shownMeters = {};
  function drawMeter(bar, peak, key) {
    const level = Math.round(Math.min(1, Math.max(0, peak)) * 20) / 20;
    if (shownMeters[key] === level) return;
    shownMeters[key] = level;
    bar.style.transform = 'scaleX(' + level + ')';
  }
  function drawDeck(deck) {
    const canvas = deck.q('deck-wave');
    const w = canvas.width, h = canvas.height;
    const head = deck.duration > 0 ? Math.round(Math.min(w - 2, (deck.position / deck.duration) * w)) : -1;
    const key = (deck.wave ? 'w' : '-') + head;
    if (deck.drawn !== key) {
      deck.drawn = key;
      const ctx = canvas.getContext('2d');
      ctx.clearRect(0, 0, w, h);
      if (deck.wave) ctx.drawImage(deck.wave, 0, 0);
      if (head >= 0) {
        ctx.fillStyle = '#ff6b6b';
        ctx.fillRect(head, 0, 2, h);
      }
    }
    const time = clockTenths(deck.position) + ' / ' + clockTenths(deck.duration);
    if (deck.time !== time) {
      deck.time = time;
      deck.q('deck-time').textContent = time;
    }
    drawMeter(deck.q('deck-meter'), deck.peak || 0, 'deck' + deck.d);
  }
  function showState(deck) {
    const state = deck.q('deck-state');
    state.textContent = !deck.wave && !deck.duration ? 'Empty' : deck.playing ? 'Playing' : 'Paused';
    state.classList.toggle('playing', deck.playing);
    deck.q('deck-play').classList.toggle('on', deck.playing);
    deck.q('deck-pause').classList.toggle('on', !deck.playing && deck.duration > 0);
  }
  let masterPeak = 0;

  function progressIdle(deck, idle) {
    const bar = deck.q('deck-progress');
    bar.classList.toggle('idle', idle);
    if (idle) bar.value = 0; else bar.removeAttribute('value');  // local files load without progress steps
  }

  // Loads a song onto a deck: the progress runs until the load answers; the
  // result line then says what was loaded (title and length), that the load
  // was cancelled, or the command's error in red. A newer load of the same
  // deck takes over the line and the bar. Answers when the load ended.
  async function loadOntoDeck(d, source, label) {
    const deck = decks[d];
    const ticket = ++deck.loading;
    const name = label || baseName(source);
    progressIdle(deck, false);
    report(deck, 'Loading ' + name + '…', null);
    const progress = new api.Channel((p) => { if (ticket === deck.loading) deck.q('deck-progress').value = p; });
    try {
      const loaded = await api.invoke('deck_load', { deck: d, source, onProgress: progress });
      if (ticket !== deck.loading) return;
      if (loaded === null) {
        report(deck, 'Load of ' + name + ' cancelled.', null);
        return;
      }
      deck.seq += 1;
      await sendMany([{ type: 'pause', deck: d, seq: deck.seq }, { type: 'attach', deck: d, seq: ++deck.seq }]);
      deck.duration = loaded.duration;
      deck.peaks = loaded.peaks;
      deck.position = 0;
      deck.playing = false;
      deck.title = name;
      renderWave(deck);
      report(deck, 'Loaded ' + name + ' — ' + clockTenths(loaded.duration), true);
    } catch (e) {
      if (ticket === deck.loading) report(deck, e.message, false);
    } finally {
      if (ticket === deck.loading) {
        progressIdle(deck, true);
        showState(deck);
        redraw();
      }
    }
  }
  window.lorvaneDeckLoad = loadOntoDeck;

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
  function rateOf(deck) {
    const percent = Number(deck.q('deck-tempo').value);
    deck.q('deck-tempo-out').textContent = (percent >= 0 ? '+' : '') + percent.toFixed(2) + ' %';
    return { type: 'rate', deck: deck.d, rate: 1 + percent / 100, keyLock: deck.q('deck-keylock').checked };
  }
  const failed = (deck) => (e) => report(deck, e.message, false);

  for (const deck of decks) {
    deck.q('deck-load').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const source = deck.q('deck-source').value.trim();
      if (source) loadOntoDeck(deck.d, source);
    });
    deck.q('deck-cancel').addEventListener('click', () => {
      api.invoke('deck_cancel_load', { deck: deck.d }).catch(failed(deck));
    });
    deck.q('deck-play').addEventListener('click', () => {
      if (!outputsOpen) {
        report(deck, 'No output is open: open one under "Mixer and outputs".', false);
        return;
      }
      if (!(deck.duration > 0)) {
        report(deck, 'Nothing is loaded on this deck.', false);
        return;
      }
      deck.playing = true;
      showState(deck);
      send({ type: 'play', deck: deck.d, seq: ++deck.seq }).catch(failed(deck));
    });
    deck.q('deck-pause').addEventListener('click', () => {
      deck.playing = false;
      showState(deck);
      send({ type: 'pause', deck: deck.d, seq: ++deck.seq }).catch(failed(deck));
    });
    deck.q('deck-wave').addEventListener('click', (ev) => {
      if (!(deck.duration > 0)) return;
      const box = ev.target.getBoundingClientRect();
      const seconds = Math.max(0, Math.min(1, (ev.clientX - box.left) / box.width)) * deck.duration;
      deck.position = seconds;
      redraw();
      send({ type: 'seek', deck: deck.d, seconds, seq: ++deck.seq }).catch(failed(deck));
    });
    deck.q('deck-tempo').addEventListener('input', () => send(rateOf(deck)).catch(failed(deck)));
    deck.q('deck-keylock').addEventListener('change', () => send(rateOf(deck)).catch(failed(deck)));
    for (const cls of ['deck-trim', 'deck-high', 'deck-mid', 'deck-low', 'deck-filter', 'deck-fader']) {
      deck.q(cls).addEventListener('input', () => send(mixOf(deck)).catch(failed(deck)));
    }
    deck.q('deck-cue').addEventListener('change', (ev) =>
      send({ type: 'cueSend', deck: deck.d, gain: ev.target.checked ? 1 : 0 }).catch(failed(deck)));
    showState(deck);
  }
  redraw();

  function crossfade() {
    const x = Number($('mix-crossfader').value);
    return [{ type: 'output', deck: 0, gain: Math.cos(x * Math.PI / 2) },
      { type: 'output', deck: 1, gain: Math.sin(x * Math.PI / 2) }];
  }
  const mixFailed = (e) => show($('outputs-result'), e.message, false);
  $('mix-crossfader').addEventListener('input', () => sendMany(crossfade()).catch(mixFailed));
  $('mix-master').addEventListener('input', (ev) =>
    send({ type: 'volume', value: Number(ev.target.value) }).catch(mixFailed));
  $('mix-headset').addEventListener('input', (ev) =>
    send({ type: 'headsetVolume', value: Number(ev.target.value) }).catch(mixFailed));

  // Output devices: every device of every host, master and headphones
  // chosen separately. The default ones open by themselves at page start.
  let outputsOpen = false;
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
  async function openOutputs() {
    show($('outputs-result'), 'Opening the outputs…', null);
    try {
      await api.invoke('audio_set_devices', { master: $('outputs-master').value, headset: $('outputs-headset').value });
      outputsOpen = true;
      // The engine starts from its defaults: send the page's settings again.
      await sendMany([...decks.flatMap((deck) => [mixOf(deck), rateOf(deck)]), ...crossfade(),
        { type: 'volume', value: Number($('mix-master').value) },
        { type: 'headsetVolume', value: Number($('mix-headset').value) }]);
      const status = await api.invoke('audio_status');
      show($('outputs-result'), 'Master at ' + status.master_rate + ' Hz' +
        (status.headset_rate ? ', headphones at ' + status.headset_rate + ' Hz' : ''), true);
    } catch (e) {
      outputsOpen = false;
      mixFailed(e);
    }
  }
  $('outputs-refresh').addEventListener('click', async () => {
    const outputs = await listOutputs();
    if (outputs) show($('outputs-result'), outputs.length + ' outputs', outputs.length ? null : false);
  });
  $('outputs-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    openOutputs();
  });

  // Meters: positions and levels about 30 times a second while they change.
  api.invoke('audio_subscribe', {
    onReport: new api.Channel((r) => {
      r.decks.forEach((m, d) => {
        const deck = decks[d];
        deck.position = m.position;
        deck.peak = m.peak;
        if (m.ended_seq !== deck.endedSeq) {
          deck.endedSeq = m.ended_seq;
          if (m.ended_seq === m.seq && deck.playing) {
            deck.playing = false;
            showState(deck);
          }
        }
      });
      masterPeak = r.master_peak;
      redraw();
    }),
  }).catch(mixFailed);

  // The page is ready once the outputs were listed and opened (or failed).
  window.lorvanePageReady = (async () => {
    const outputs = await listOutputs();
    if (outputs && outputs.length === 0) {
      show($('outputs-result'), 'No output device found.', false);
      return;
    }
    if (outputs) await openOutputs();
  })();
})();
