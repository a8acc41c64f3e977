'use strict';

// The stand-in interface: one panel per thing the native side can do.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);

  function show(el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok ? 'good' : 'bad');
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
      const name = span(f.name + ' · ' + f.tracks + ' tracks' + (f.missing ? ' · missing' : ''), 'grow');
      name.title = f.path;
      if (f.missing) name.classList.add('missing');
      li.append(name,
        button('Rescan', async () => {
          try {
            await api.invoke('library_rescan', { folderId: f.id });
          } catch (e) {
            show($('folder-result'), e.message, false);
          }
        }),
        button('Remove', async () => {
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
      show($('folder-result'), 'Scanning folder ' + id + '…', true);
      $('folder-path').value = '';
      refreshFolders();
    } catch (e) {
      show($('folder-result'), e.message, false);
    }
  });

  let scanRefresh = null;
  api.listen('library-scan', (p) => {
    show($('scan-progress'), p.finished
      ? 'Folder ' + p.folder_id + ': ' + p.total + ' files scanned.'
      : 'Folder ' + p.folder_id + ': ' + p.done + ' of ' + p.total + ' files…', true);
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
    show($('track-result'), tracks.length + (tracks.length === 5000 ? '+' : '') + ' tracks', true);
    const rows = tracks.map((t) => {
      const tr = document.createElement('tr');
      for (const text of [t.title, t.artist, t.album, clock(t.duration_ms)]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      td.appendChild(button('+ playlist', () => addToOpenPlaylist(t)));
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
      li.append(span(p.name + ' · ' + p.tracks, 'grow'),
        button('Open', () => { openPlaylist = p; refreshPlaylists(); }),
        button('Rename', async () => {
          const name = window.prompt('New name', p.name);
          if (name === null) return;
          try {
            await api.invoke('playlist_rename', { id: p.id, name });
          } catch (e) {
            show($('playlist-result'), e.message, false);
          }
        }),
        button('Delete', async () => {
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
      td.appendChild(button('Clear', async () => {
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
})();
