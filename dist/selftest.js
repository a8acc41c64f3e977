'use strict';

// Self-test mode: a table of checks through the real bridge. Each check is
// logged with selftest_log; the run ends with selftest_report and a summary.
(function () {
  const api = window.lorvane;
  if (!api || !api.selftest) return;

  const panel = document.getElementById('panel-selftest');
  panel.hidden = false;
  const list = document.getElementById('selftest-lines');

  function fail(why) { throw new Error(why); }
  function equal(got, want, what) {
    const a = JSON.stringify(got), b = JSON.stringify(want);
    if (a !== b) fail((what || 'value') + ': got ' + a + ', want ' + b);
  }
  async function rejects(promise, text) {
    let value;
    try {
      value = await promise;
    } catch (e) {
      if (!(e instanceof Error)) fail('rejected with a non-Error: ' + String(e));
      equal(e.message, text, 'error text');
      return;
    }
    fail('resolved with ' + JSON.stringify(value) + ', want the error "' + text + '"');
  }
  const invoke = (name, args) => api.invoke(name, args);

  // Loads through the page's own deck (the real bridge and command): the
  // deck's result line must show the command's error in red, still be found
  // by its class, and the progress bar must be idle again.
  async function expectPageLoad(deck, source) {
    const root = document.getElementById('panel-deck' + deck);
    await window.lorvaneDeckLoad(deck, source);
    const result = root.querySelector('.deck-result');
    if (!result) fail('the deck has lost its result line');
    equal(result.textContent, 'No such file or directory', 'result line');
    if (!result.classList.contains('bad')) fail('the error is not shown as an error: ' + result.className);
    if (!root.querySelector('.deck-progress').classList.contains('idle')) fail('the progress bar still runs');
  }

  const checks = [
    ['the inline script allowed by its hash ran', async () => {
      if (typeof window.__pageStartedAt !== 'number') fail('inline script did not run');
    }],
    ['an inline script without a hash is blocked', async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__unhashedRan = true;';
      document.head.appendChild(s);
      if (window.__unhashedRan) fail('the content-security policy let it run');
    }],
    ['an unknown command fails with the shell text', () =>
      rejects(invoke('no_such_command', {}), 'no command named `no_such_command`')],
    ['a missing argument names the key and the command', () =>
      rejects(invoke('open_in_browser', {}), 'invalid argument `url` of command `open_in_browser`: missing')],
    ['a mistyped argument names the key and the command', () =>
      rejects(invoke('app_log', { line: 5 }), 'invalid argument `line` of command `app_log`: expected a string')],
    ['arguments that are not an object are refused', () =>
      rejects(invoke('app_log', 5), 'the arguments of `app_log` must be a JSON object')],
    ['a plain http link does not open', () =>
      rejects(invoke('open_in_browser', { url: 'http://example.com/' }), 'only https links open outside the app')],
    ['an upper-case HTTPS prefix does not open', () =>
      rejects(invoke('open_in_browser', { url: 'HTTPS://example.com/' }), 'only https links open outside the app')],
    ['app_log answers null and ignores unknown keys', async () =>
      equal(await invoke('app_log', { line: 'self-test: first line', unknown: [1, 2] }), null)],
    ['app_log writes an empty line', async () => equal(await invoke('app_log', { line: '' }), null)],
    ['app_log writes a line with a line feed unchanged', async () =>
      equal(await invoke('app_log', { line: 'two\nlines' }), null)],
    ['deck_cancel_load of deck 2 answers null', async () =>
      equal(await invoke('deck_cancel_load', { deck: 2 }), null)],
    ['deck_cancel_load refuses a negative deck', () =>
      rejects(invoke('deck_cancel_load', { deck: -1 }),
        'invalid argument `deck` of command `deck_cancel_load`: expected a non-negative integer')],
    ['downloads_export of an unknown id is not downloaded', () =>
      rejects(invoke('downloads_export', { id: 'x' }), 'not downloaded')],
    ['downloads_list answers a list', async () =>
      equal(Array.isArray(await invoke('downloads_list')), true)],
    ['the downloads panel keeps its rows and changes only what a new list changed', async () => {
      const ul = document.getElementById('downloads-list');
      const statuses = ['pending', 'downloading', 'paused', 'failed', 'completed'];
      const entry = (i) => ({ id: 'st-' + i, title: 'Song ' + i, artist: 'Artist', status: statuses[i % 5],
        progress: (i % 100) / 100, error: i % 5 === 3 ? 'refused' : undefined, has_art: i % 7 === 0 });
      const rows = () => Array.from(ul.children).filter((li) => li.firstChild);
      const texts = () => rows().map((li) => li.firstChild.textContent);
      const buttons = (li) => Array.from(li.querySelectorAll('button')).map((b) => b.textContent);
      // Only the rows in view and a few more are drawn; the list is as high as all of them.
      const drawn = (total) => {
        if (rows().length < 10 || rows().length > 40) fail('rows drawn: ' + rows().length);
        equal(ul.scrollHeight, total * rows()[0].offsetHeight, 'the height of every row');
      };
      try {
        const first = Array.from({ length: 7200 }, (_, i) => entry(i));
        window.__lorvane.event('downloads', first);
        equal(document.getElementById('downloads-count').textContent, '7200 entries', 'count');
        drawn(7200);
        equal(texts().slice(0, 4), ['Song 0 - Artist  [pending 0%]  (cover)', 'Song 1 - Artist  [downloading 1%]',
          'Song 2 - Artist  [paused 2%]', 'Song 3 - Artist  [failed 3%]  refused'], 'texts');
        equal(rows().slice(0, 5).map(buttons), [['Pause', 'Remove'], ['Pause', 'Remove'], ['Resume', 'Remove'],
          ['Resume', 'Remove'], ['Export', 'Remove']], 'buttons');

        // One transfer moves on, one finishes, two trade places, one goes.
        const before = rows();
        const next = first.slice();
        next[1] = Object.assign({}, next[1], { progress: 0.5 });
        next[6] = Object.assign({}, next[6], { status: 'completed', progress: 1 });
        [next[3], next[4]] = [next[4], next[3]];
        next.splice(8, 1);
        window.__lorvane.event('downloads', next);
        equal(document.getElementById('downloads-count').textContent, '7199 entries', 'count');
        drawn(7199);
        const after = rows();
        equal(after.slice(0, 8).map((li) => before.indexOf(li)), [0, 1, 2, 4, 3, 5, 6, 7], 'rows kept and moved');
        equal(after[8].firstChild.textContent, 'Song 9 - Artist  [completed 9%]', 'the row after the gone one');
        equal(after[1].firstChild.textContent, 'Song 1 - Artist  [downloading 50%]', 'progress');
        equal(buttons(after[6]), ['Export', 'Remove'], 'a finished entry');

        // Scrolled, the rows in view are drawn; their buttons act on their own entry.
        ul.scrollTop = 3000 * rows()[0].offsetHeight;
        const until = performance.now() + 5000;
        while (!texts().includes('Song 3001 - Artist  [downloading 1%]') && performance.now() < until) {
          await new Promise((r) => setTimeout(r, 20));
        }
        const li = rows().find((r) => r.firstChild.textContent.startsWith('Song 3004 '));
        if (!li) fail('not drawn after scrolling: ' + texts().join(', '));
        drawn(7199);
        li.querySelector('button').click();
        const result = document.getElementById('downloads-result');
        for (let i = 0; i < 100 && result.textContent !== 'not downloaded'; i++) {
          await new Promise((r) => setTimeout(r, 20));
        }
        equal([result.textContent, result.className], ['not downloaded', 'result bad'], 'export of st-3004');
      } finally {
        ul.scrollTop = 0;
        window.__lorvane.event('downloads', await invoke('downloads_list'));
      }
      equal(rows().length, 0, 'rows of the real list');
    }],
    ['stems_models answers the one model', async () =>
      equal(await invoke('stems_models', {}), ['htdemucs'])],
    ['library_known answers two empty lists for a new data directory', async () =>
      equal(await invoke('library_known'), { stems: [], analysed: [] })],
    ['library_analysis of unknown ids answers an empty object', async () =>
      equal(await invoke('library_analysis', { ids: ['local:00000000000000000000', 'no-such-song'] }), {})],
    ['library_analysis of no ids answers an empty object', async () =>
      equal(await invoke('library_analysis', { ids: [] }), {})],
    ['library_analysis refuses ids that are not a list', () =>
      rejects(invoke('library_analysis', { ids: 'local:00000000000000000000' }),
        'invalid argument `ids` of command `library_analysis`: expected an array')],
    ['stems_clear of a track without stems answers null and sends library-known', async () => {
      let events = 0;
      const stop = api.listen('library-known', () => { events++; });
      try {
        equal(await invoke('stems_clear', { track: 'no-such-song' }), null);
        for (let i = 0; i < 40 && events === 0; i++) await new Promise((r) => setTimeout(r, 50));
        if (events === 0) fail('no library-known event');
      } finally {
        stop();
      }
    }],
    ['library_folders answers an empty list for a new data directory', async () =>
      equal(await invoke('library_folders'), [])],
    ['library_add_folder of a path that is no folder fails', () =>
      rejects(invoke('library_add_folder', { path: '/nonexistent/lorvane-selftest' }), 'not a folder')],
    ['library_rescan of an unknown folder finds no row', () =>
      rejects(invoke('library_rescan', { folderId: 424242 }), 'Query returned no rows')],
    ['library_tracks answers an empty list, with or without a search', async () => {
      equal(await invoke('library_tracks'), []);
      equal(await invoke('library_tracks', { folderId: null, query: ' 50%_\\ ' }), []);
    }],
    ['library_drop of nothing records nothing', async () =>
      equal(await invoke('library_drop', { paths: [] }), { folders: [], tracks: [] })],
    ['playlists: create, list, add, rename, remove, delete', async () => {
      let events = 0;
      const stop = api.listen('playlists', () => { events++; });
      try {
        equal(await invoke('playlists_list'), [], 'first list');
        const id = await invoke('playlist_create', { name: '  Self-test mix  ' });
        if (typeof id !== 'number') fail('the id is not a number: ' + JSON.stringify(id));
        equal(await invoke('playlists_list'), [{ id, name: 'Self-test mix', tracks: 0 }], 'created');
        equal(await invoke('playlist_add', { id, tracks: [{ title: 'B', id: 'b' }, { title: 'no id' }, { id: 'a' }] }), 2,
          'added');
        equal(await invoke('playlist_tracks', { id }), [{ id: 'b', title: 'B' }, { id: 'a' }], 'tracks');
        equal(await invoke('playlist_rename', { id, name: 'Renamed' }), null);
        equal(await invoke('playlist_remove', { id, trackIds: ['b'] }), null);
        equal(await invoke('playlists_list'), [{ id, name: 'Renamed', tracks: 1 }], 'renamed');
        equal(await invoke('playlist_delete', { id }), null);
        equal(await invoke('playlists_list'), [], 'deleted');
        for (let i = 0; i < 40 && events < 5; i++) await new Promise((r) => setTimeout(r, 50));
        equal(events, 5, 'playlists events');
      } finally {
        stop();
      }
    }],
    ['the track table draws the rows in view, keeps them by track, and a row acts on its own track', async () => {
      const body = document.getElementById('track-list');
      const view = body.closest('.scroll');
      const gaps = view.querySelectorAll('tbody.gap');
      const rows = () => Array.from(body.children);
      const cells = (tr) => Array.from(tr.children).slice(0, 4).map((td) => td.textContent);
      const titles = () => rows().map((tr) => tr.firstChild.textContent);
      // Where the rows begin and end, seen from the top of the rows. The
      // header's border lies over the first row group, or under it while
      // that group is empty: a length is right when within the border.
      const headerBorder = parseFloat(getComputedStyle(view.querySelector('th')).borderBottomWidth);
      const from = (edge) => edge - gaps[0].getBoundingClientRect().top;
      const near = (got, want, what) => {
        if (Math.abs(got - want) > headerBorder) fail(what + ': got ' + got + ', want ' + want);
      };
      // Only the rows in view and a few more are drawn; the table is as high as all of them.
      const drawn = (total) => {
        if (rows().length < 10 || rows().length > 40) fail('rows drawn: ' + rows().length);
        near(from(gaps[1].getBoundingClientRect().bottom), total * rows()[0].offsetHeight, 'the height of every row');
      };
      const track = (i) => ({ id: 'st-' + i, title: 'Song ' + i, artist: 'Artist ' + (i % 3), album: 'Album',
        duration_ms: i * 1000 });
      const wait = async (what, done) => {
        for (let i = 0; i < 250 && !done(); i++) await new Promise((r) => setTimeout(r, 20));
        if (!done()) fail('never ' + what);
      };
      let playlist = null;
      try {
        const first = Array.from({ length: 5000 }, (_, i) => track(i));
        window.lorvaneShowTracks(first);
        equal(document.getElementById('track-result').textContent, '5000+ tracks', 'count');
        drawn(5000);
        equal(rows().slice(0, 2).map(cells), [['Song 0', 'Artist 0', 'Album', '0:00'],
          ['Song 1', 'Artist 1', 'Album', '0:01']], 'cells');

        // A rescan renames one track and loses another: the other rows stay.
        const before = rows();
        const next = first.slice();
        next[2] = Object.assign({}, next[2], { title: 'Renamed' });
        next.splice(4, 1);
        window.lorvaneShowTracks(next);
        drawn(4999);
        const after = rows();
        equal(after.slice(0, 6).map((tr) => before.indexOf(tr)), [0, 1, 2, 3, 5, 6], 'rows kept by track');
        equal(cells(after[2]), ['Renamed', 'Artist 2', 'Album', '0:02'], 'the renamed track');

        // Scrolled, the rows in view are drawn; their buttons act on their own track.
        view.scrollTop = 3000 * after[0].offsetHeight;
        await wait('drawn after scrolling', () => titles().includes('Song 3004'));
        drawn(4999);
        // A row is where it would be were every row drawn.
        for (const [title, index] of [['Song 3001', 3000], ['Song 3004', 3003]]) {
          const tr = rows().find((r) => r.firstChild.textContent === title);
          near(from(tr.getBoundingClientRect().top), index * tr.offsetHeight, 'the place of ' + title);
        }
        const name = 'Self-test tracks';
        document.getElementById('playlist-name').value = name;
        document.getElementById('playlist-form').requestSubmit();
        const result = document.getElementById('playlist-result');
        await wait('created', () => result.textContent === 'Created.');
        playlist = (await invoke('playlists_list')).find((p) => p.name === name);
        rows().find((tr) => tr.firstChild.textContent === 'Song 3004').querySelector('button').click();
        await wait('added', () => result.textContent.startsWith('Added to '));
        equal((await invoke('playlist_tracks', { id: playlist.id })).map((t) => [t.id, t.title]),
          [['st-3004', 'Song 3004']], 'the playlist');
      } finally {
        if (playlist) await invoke('playlist_delete', { id: playlist.id });
        view.scrollTop = 0;
        window.lorvaneShowTracks(await invoke('library_tracks'));
      }
      equal(rows().length, 0, 'rows of the real library');
    }],
    ['a playlist needs a name', () =>
      rejects(invoke('playlist_create', { name: ' \t ' }), 'a playlist needs a name')],
    ['playlist_add to no playlist fails', () =>
      rejects(invoke('playlist_add', { id: 424242, tracks: [] }), 'no such playlist')],
    ['storage_usage answers the four kinds in order', async () => {
      const rows = await invoke('storage_usage');
      equal(rows.map((r) => r.kind), ['downloads', 'stems', 'analysis', 'models']);
      for (const r of rows) equal(Object.keys(r), ['kind', 'bytes', 'items']);
    }],
    ['storage_clear of an unknown kind fails', () =>
      rejects(invoke('storage_clear', { kind: 'Stems' }), 'unknown kind')],
    ['storage_clear of models succeeds without a models folder', async () =>
      equal(await invoke('storage_clear', { kind: 'models' }), null)],
    ['app_stats answers processor, memory and disk', async () => {
      const s = await invoke('app_stats');
      equal(Object.keys(s), ['cpu', 'memory', 'memory_total', 'disk']);
      if (!(s.memory_total > 0)) fail('no installed memory: ' + JSON.stringify(s));
      if (!(s.disk > 0)) fail('the library database takes no space: ' + JSON.stringify(s));
    }],
    ['audio_status answers the engine record', async () => {
      const s = await invoke('audio_status');
      equal(Object.keys(s), ['positions', 'playing', 'master_rate', 'headset_rate', 'master_reported_ms',
        'headset_reported_ms', 'master_callback_frames', 'headset_callback_frames', 'master_callbacks',
        'stream_errors', 'headset_underruns', 'master_underruns', 'rendered_blocks', 'key_lock_latency_ms']);
      equal(s.positions.length, 2, 'positions');
    }],
    ['audio_send of an unknown type fails with the argument error', async () => {
      try {
        await invoke('audio_send', { message: { type: 'warp', deck: 0 } });
      } catch (e) {
        if (!e.message.startsWith('invalid argument `message` of command `audio_send`: ')) fail(e.message);
        return;
      }
      fail('accepted');
    }],
    ['audio_send_many with seen and during answers null', async () =>
      equal(await invoke('audio_send_many', {
        messages: [{ type: 'volume', value: 0.8 }, { type: 'headsetMix', cue: 0.5, master: 0.5 }],
        seen: [3], during: [] }), null)],
    ['an attach with nothing loaded fails', () =>
      rejects(invoke('audio_send', { message: { type: 'attach', deck: 0, seq: 1 } }), 'nothing loaded')],
    ['a play of deck 2 fails', () =>
      rejects(invoke('audio_send', { message: ['play', 2, 1] }), 'no such deck')],
    ['deck_load of a missing file fails with the system text', () =>
      rejects(invoke('deck_load', { deck: 0, source: 'file:///nonexistent/lorvane-selftest.mp3',
        onProgress: new api.Channel(() => {}) }), 'No such file or directory')],
    ['deck_load of deck 2 fails', () =>
      rejects(invoke('deck_load', { deck: 2, source: 'x.mp3', onProgress: new api.Channel(() => {}) }),
        'no such deck')],
    ['a failed load on the page shows the error in red and ends the progress', () =>
      expectPageLoad(0, 'file:///nonexistent/lorvane-selftest-first.mp3')],
    ['a second load onto the same deck reports again and ends the progress', () =>
      expectPageLoad(0, 'file:///nonexistent/lorvane-selftest-second.mp3')],
    ['audio_list_outputs answers a list', async () => {
      const outputs = await invoke('audio_list_outputs');
      if (!Array.isArray(outputs)) fail('not a list: ' + JSON.stringify(outputs));
      for (const o of outputs) equal(Object.keys(o), ['id', 'name', 'is_default', 'channels', 'sample_rate']);
    }],
    ['sampler_gain refuses a level beyond 32 bits', async () => {
      try {
        await invoke('sampler_gain', { id: 1, value: 1e39 });
      } catch (e) {
        if (!e.message.startsWith('invalid argument `value` of command `sampler_gain`')) fail(e.message);
        return;
      }
      fail('accepted');
    }],
    ['audio_release answers null and the status still answers', async () => {
      equal(await invoke('audio_release'), null);
      equal((await invoke('audio_status')).headset_rate, null, 'headset rate');
    }],
    ['a channel argument must be a channel', () =>
      rejects(invoke('deck_load', { deck: 0, source: 'x', onProgress: 5 }),
        'invalid argument `onProgress` of command `deck_load`: expected a channel')],
    ['a channel is sent as its handle', async () => {
      const ch = new api.Channel(() => {});
      const handle = JSON.parse(JSON.stringify({ c: ch })).c;
      if (typeof handle.__lorvaneChannel !== 'number') fail('no channel handle: ' + JSON.stringify(handle));
    }],
    ['listen delivers events until it is stopped', async () => {
      const got = [];
      const stop = api.listen('selftest-event', (p) => got.push(p));
      window.__lorvane.event('selftest-event', { n: 1 });
      stop();
      window.__lorvane.event('selftest-event', { n: 2 });
      equal(got, [{ n: 1 }], 'events');
    }],
    ['the lorvane-api scheme answers through the API server', async () => {
      const r = await fetch('lorvane-api://localhost/api/local-art/selftest%3A');
      equal(r.status, 404, 'status');
      equal(await r.text(), 'no picture', 'body');
    }],
    ['another site cannot be opened in a window', async () => {
      const w = window.open('http://127.0.0.1:9/', '_blank');
      if (w) fail('a window was opened');
    }],
    ['in Persian the desk keeps its physical layout and its words turn Persian', async () => {
      const $ = (id) => document.getElementById(id);
      const left = (el) => el.getBoundingClientRect().left;
      const firstOption = (id) => $(id).options[0].textContent;
      window.__lorvane.event('menu', 'lang:fa');
      try {
        equal(document.documentElement.dir, 'rtl', 'page direction');
        if (!(left($('panel-deck0')) < left($('panel-mixer')) && left($('panel-mixer')) < left($('panel-deck1')))) {
          fail('deck A, the mixer and deck B are not left to right: ' +
            [left($('panel-deck0')), left($('panel-mixer')), left($('panel-deck1'))].join(', '));
        }
        for (const slider of [$('mix-crossfader'), ...document.querySelectorAll('.deck-tempo, .deck-high')]) {
          equal(getComputedStyle(slider).direction, 'ltr', 'direction of ' + slider.className + slider.id);
        }
        equal(getComputedStyle($('panel-deck0')).direction, 'rtl', 'direction of the deck\'s words');
        equal($('panel-deck0').querySelector('.deck-name').textContent, 'دک A', 'deck name');
        equal(firstOption('track-folder'), 'همه پوشه‌ها', 'folder list');
        equal($('track-query').placeholder, 'جستجوی عنوان، هنرمند یا آلبوم', 'search placeholder');
        equal($('playlist-name').placeholder, 'فهرست پخش تازه', 'playlist placeholder');
        equal($('panel-deck0').querySelector('.deck-jump-size').selectedOptions[0].textContent, '۴ ضرب', 'beat jump');
        equal($('panel-deck0').querySelector('.deck-fx-name').options[1].textContent, 'اکو', 'effect');
        equal($('sampler-pads').firstChild.textContent, 'بوق', 'pad');
        const stemsDeck = document.querySelector('#panel-stems legend');
        if (stemsDeck) equal(stemsDeck.textContent, 'دک A', 'stems deck');
        equal($('panel-deck0').querySelector('.deck-filter').parentElement.querySelector('output').textContent,
          'خاموش', 'filter');
      } finally {
        window.__lorvane.event('menu', 'lang:en');
      }
      equal(document.documentElement.dir, 'ltr', 'page direction');
      equal($('panel-deck0').querySelector('.deck-name').textContent, 'Deck A', 'deck name');
      equal($('track-query').placeholder, 'Search title, artist or album', 'search placeholder');
      equal(firstOption('track-folder'), 'All folders', 'folder list');
    }],
    ['a missing model names all five files and the whole folder', async () => {
      const folder = '/home/' + 'a-rather-long-user-name'.repeat(6) + '/.local/share/app.lorvane.desktop/models';
      const text = window.lorvaneAdvice('the model file skey-v1.onnx is missing from ' + folder +
        ', and this build knows no digest to download it with: place the file there, or build with the models\' ' +
        'published digests (LORVANE_MODEL_SHA256_*)');
      for (const name of ['htdemucs-v2-fp16.onnx', 'beat-this-mel-v1.onnx', 'beat-this-v1.onnx', 'firered-aed-v1.onnx',
        'skey-v1.onnx', folder, 'tempo', 'key', 'beat loops', 'beat jump']) {
        if (!text.toLowerCase().includes(name.toLowerCase())) fail('the message does not name ' + name + ': ' + text);
      }
      const line = document.getElementById('an-result');
      const before = [line.textContent, line.className];
      line.textContent = text;
      const whole = line.scrollWidth <= line.clientWidth;
      [line.textContent, line.className] = before;
      if (!whole) fail('the panel cuts the line');
    }],
    ['a deck\'s clock shows each time as its text would, on one line', async () => {
      // A clock of its own in deck A's row, so that it has the deck's style.
      const row = document.querySelector('#panel-deck0 .deck-time').parentElement;
      const box = document.createElement('span');
      box.className = 'deck-time';
      box.textContent = '0:00.0 / 0:00.0';
      row.append(box);
      try {
        const clock = window.lorvaneClock(box);
        // What the box shows, read from the layout: each text as it is, each
        // digit column as the digit inside its box; every piece on the line
        // of the first text.
        const rectOf = (node, from, to) => {
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, to);
          // A character after a line break may also bring an empty box at
          // the end of the line before: its own box is the last.
          const rects = range.getClientRects();
          return rects[rects.length - 1];
        };
        const shown = () => {
          let text = '', line = null;
          const onLine = (rect, what) => {
            if (!line) line = rect;
            else if (Math.abs(rect.top - line.top) > 0.5 || Math.abs(rect.bottom - line.bottom) > 0.5) {
              fail(what + ' is off the line: ' + rect.top + '-' + rect.bottom + ', the line ' + line.top + '-' + line.bottom);
            }
          };
          for (const node of box.childNodes) {
            if (node.nodeType === Node.TEXT_NODE) {
              if (node.data) onLine(rectOf(node, 0, node.data.length), JSON.stringify(node.data));
              text += node.data;
              continue;
            }
            if (node.hidden) continue;
            const cell = node.getBoundingClientRect(), digits = node.firstChild.firstChild;
            const index = Math.round((cell.top - node.firstChild.getBoundingClientRect().top) / cell.height);
            const digit = digits.data.split('\n')[index];
            if (digit === undefined) fail('a digit box shows no digit');
            const at = digits.data.indexOf(digit);
            const rect = rectOf(digits, at, at + 1);
            if (rect.top < cell.top - 0.5 || rect.bottom > cell.bottom + 0.5) fail('the digit ' + digit + ' is cut: ' + [rect.top, rect.bottom, cell.top, cell.bottom].join(' '));
            onLine(rect, 'the digit ' + digit);
            text += digit;
          }
          return text;
        };
        equal(shown(), '0:00.0 / 0:00.0', 'the clock at first');
        for (const time of ['1:23.4 / 5:00.0', '1:23.5 / 5:00.0', '12:59.9 / 61:00.0', '0:010.0 / 2:00.0',
          '0:07.0 / 2:00.0', '0:07.0 / 2:00.0']) {
          clock.data = time;
          equal(shown(), time, 'the clock');
          // Read out as the time, not as the columns' ten digits.
          equal(box.getAttribute('aria-label'), time, 'the clock read out');
          if (box.querySelector('.clock-digit:not([aria-hidden="true"])')) fail('a digit column is read out');
        }
      } finally {
        box.remove();
      }
    }],
    ['a deck\'s controls stay in their own cells, however narrow the deck', async () => {
      // Each control of a cell (its slider, value or list) lies within the
      // cell, at the deck's narrowest three columns and at a wider one.
      const deck = document.getElementById('panel-deck0');
      const before = deck.style.width;
      try {
        for (const width of [600, 760]) {
          deck.style.width = width + 'px';
          const cells = deck.querySelectorAll('.deck-controls > label, .deck-fx > label');
          if (cells.length < 10) fail('the deck has ' + cells.length + ' control cells');
          for (const cell of cells) {
            const box = cell.getBoundingClientRect();
            for (const part of cell.children) {
              const r = part.getBoundingClientRect();
              if (r.left < box.left - 0.5 || r.right > box.right + 0.5) {
                fail(cell.textContent.trim().split(/\s/)[0] + '\'s ' + part.tagName.toLowerCase() + ' leaves its cell at ' +
                  width + ' px: ' + Math.round(r.left) + '-' + Math.round(r.right) + ' in ' + Math.round(box.left) + '-' +
                  Math.round(box.right));
              }
            }
          }
        }
      } finally {
        deck.style.width = before;
      }
    }],
    ['10,000 calls each get their answer', async () => {
      const us = await window.lorvaneMeasureRoundTrip(10000);
      await invoke('selftest_log', { line: 'bridge-round-trip-us ' + us });
    }],
  ];

  async function main() {
    await invoke('selftest_log', { line: 'first-script-ms ' + window.__pageStartedAt });
    // The page opens its outputs by itself at start: the checks begin after.
    if (window.lorvanePageReady) await window.lorvanePageReady;
    let passed = 0, failed = 0;
    for (const [name, check] of checks) {
      let line;
      try {
        await check();
        passed++;
        line = 'pass ' + name;
      } catch (e) {
        failed++;
        line = 'FAIL ' + name + ': ' + (e && e.message ? e.message : String(e));
      }
      const li = document.createElement('li');
      li.textContent = line;
      li.className = line.startsWith('pass') ? 'good' : 'bad';
      list.appendChild(li);
      await invoke('selftest_log', { line });
    }
    await invoke('selftest_report', { report: JSON.stringify({ passed, failed }) });
  }

  window.addEventListener('load', () => { main(); });
})();
