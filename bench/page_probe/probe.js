'use strict';

// The stall probe's part of the page, loaded after the page's own scripts.
// It fetches its situation from the service at /api/probe, makes what the
// situation needs first (a downloads list, a deck's song), then says
// "LOG probe-measure" and measures while the situation runs:
// - a timer every millisecond: its longest gap, and how often it came more
//   than 50 ms late;
// - `audio_status` called again 5 ms after each answer: its round trips;
// - the round trip of every other call it makes.
// It ends with "LOG probe-report <json>" and "LOG probe-done". In "reload"
// the page reloads itself five times: each page reports what it measured
// before it reloads, and the last one ends.
(function () {
  const api = window.lorvane;
  if (!api) return;
  const now = () => performance.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const log = (line) => api.invoke('selftest_log', { line });

  const timer = { last: now(), longest: 0, late: 0 };
  setInterval(() => {
    const t = now();
    const gap = t - timer.last;
    timer.last = t;
    if (gap > timer.longest) timer.longest = gap;
    if (gap > 50) timer.late += 1;
  }, 1);

  const times = {};
  const errors = {};
  let measuring = false;
  async function call(cmd, args) {
    const start = now();
    try {
      return await api.invoke(cmd, args);
    } catch (e) {
      const key = cmd + ': ' + e.message;
      errors[key] = (errors[key] || 0) + 1;
      return undefined;
    } finally {
      if (measuring) (times[cmd] = times[cmd] || []).push(now() - start);
    }
  }

  function percentile(sorted, p) {
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : 0;
  }
  function summary(note) {
    const calls = {};
    for (const [cmd, list] of Object.entries(times)) {
      const sorted = list.slice().sort((a, b) => a - b);
      calls[cmd] = { n: sorted.length, p99: percentile(sorted, 0.99), median: percentile(sorted, 0.5),
        max: sorted[sorted.length - 1] };
    }
    return { timer: { longest: timer.longest, late: timer.late }, calls, errors, note: note || '' };
  }

  async function pinging() {
    while (measuring) {
      await call('audio_status');
      await sleep(5);
    }
  }
  // Calls `calls` in turn, each after the answer of the one before, until
  // the function it returns is called; that function's promise resolves once
  // the round under way has ended. The flag is an object's property, never a
  // local of the situation's own async function that a closure reads: in the
  // installed JavaScriptCore (WebKit bug 313499), once the engine has thrown
  // away and remade a suspended async function's code, a change the function
  // makes to such a local after an await is missed by optimized code that
  // folded its first value; the loop then never ended.
  function repeat(calls) {
    const state = { going: true };
    const rounds = (async () => {
      while (measuring && state.going) {
        for (const [cmd, args] of calls) await call(cmd, args);
        await sleep(5);
      }
    })();
    return () => {
      state.going = false;
      return rounds;
    };
  }
  async function measure() {
    timer.last = now();
    timer.longest = 0;
    timer.late = 0;
    measuring = true;
    await log('probe-measure');
    pinging();
  }
  async function finish(note, last) {
    measuring = false;
    await log('probe-report ' + JSON.stringify(summary(note)));
    if (last) await log('probe-done');
  }

  function items(count, source, tag, records) {
    const out = [];
    for (let i = 0; i < count; i++) {
      const id = tag + i;
      const title = 'A song of the service number ' + i;
      out.push({ id, title, artist: 'An artist of the service', source: source + id,
        track: records ? { id, title, artists: ['An artist of the service', 'Another artist'], bpm: 124.5,
          key: '8A', duration: 312.25 } : null });
    }
    return out;
  }
  async function add(count, source, tag, records) {
    const answer = await call('downloads_add', { items: items(count, source, tag, records) });
    if (answer === undefined) throw new Error('downloads_add: ' + JSON.stringify(errors));
  }
  async function loadDeck(song) {
    const start = now();
    const loaded = await call('deck_load', { deck: 0, source: song, onProgress: new api.Channel(() => {}) });
    if (loaded === undefined) throw new Error('deck_load: ' + JSON.stringify(errors));
    return now() - start;
  }
  function scans() {
    const seen = { finished: 0 };
    api.listen('library-scan', (p) => { if (p.finished) seen.finished += 1; });
    return seen;
  }
  const libraryReads = [['library_tracks', { folderId: 1 }], ['library_folders', {}], ['library_known', {}]];

  const situations = {
    async idle(config) {
      await measure();
      await sleep(config.seconds * 1000);
      return 'the machine\'s own floor';
    },
    // A 3,000-file drop while the song on deck 0 is separated (its stems are
    // stored: the run attaches them) and the library is read.
    async drop(config) {
      await loadDeck(config.song);
      await measure();
      const stopReads = repeat(libraryReads);
      const separated = call('stems_separate', { deck: 0, model: 'htdemucs', track: config.track });
      const start = now();
      await call('library_drop', { paths: config.paths });
      const took = now() - start;
      await sleep(2000);
      await stopReads();
      await separated;
      return 'the drop of ' + config.paths.length + ' files took ' + Math.round(took) + ' ms';
    },
    // Ten folders of 5,000 files scanned, the first folder's tracks and the
    // folders read meanwhile and 5 s after.
    async library(config) {
      const seen = scans();
      await measure();
      const start = now();
      for (const path of config.folders) await call('library_add_folder', { path });
      const stopReads = repeat(libraryReads);
      const end = start + config.seconds * 1000;
      while (seen.finished < config.folders.length && now() < end) await sleep(100);
      const took = now() - start;
      await sleep(5000);
      await stopReads();
      return (seen.finished < config.folders.length ? 'the scan had not ended after ' : 'the scan took ') +
        Math.round(took) + ' ms';
    },
    // 4,000 downloads the service never sends, paused and resumed every 20 ms
    // for 5 s while the list is read.
    async downloads() {
      await add(4000, '/api/hang/', 'list', false);
      await measure();
      const stopReads = repeat([['downloads_list', {}]]);
      let rounds = 0;
      for (const end = now() + 5000; now() < end; rounds++) {
        call(rounds % 2 ? 'downloads_resume' : 'downloads_pause', {});
        await sleep(20);
      }
      await call('downloads_pause', {});
      await sleep(1000);
      await stopReads();
      return rounds + ' pauses and resumes of 4,000 entries';
    },
    // 7,200 downloads whose songs the service sends slowly, three at a time,
    // 64 requests the service holds, and a deck load, while the list is read.
    async transfers(config) {
      await add(7200, '/api/slow/', 't', true);
      await measure();
      const stopReads = repeat([['downloads_list', {}]]);
      for (let i = 0; i < 64; i++) fetch('lorvane-api://localhost/api/hang/' + i).catch(() => {});
      const load = await loadDeck(config.song);
      await sleep(8000);
      await stopReads();
      return '7,200 entries, 64 held requests, the deck load took ' + Math.round(load) + ' ms';
    },
    // One downloads_add of 3,000 entries with their records.
    async add() {
      const list = items(3000, '/api/hang/', 'add', true);
      const size = JSON.stringify({ items: list }).length;
      // As the service's page does, the page reads the list's events.
      let listed = null;
      api.listen('downloads', (l) => { if (listed === null && l.length >= 3000) listed = now(); });
      await measure();
      const start = now();
      await call('downloads_add', { items: list });
      const took = now() - start;
      await sleep(1000);
      return 'one downloads_add of ' + Math.round(size / 1024) + ' KB answered in ' + Math.round(took) +
        ' ms, its list\'s event read after ' + (listed === null ? 'never' : Math.round(listed - start) + ' ms');
    },
    // Five reloads while ten folders are scanned and 7,200 downloads transfer.
    async reload(config) {
      const round = Number(sessionStorage.getItem('probe-round') || '0');
      if (round === 0) {
        await add(7200, '/api/slow/', 't', true);
        for (const path of config.folders) call('library_add_folder', { path });
      }
      await measure();
      const stopReads = repeat(libraryReads.concat([['downloads_list', {}]]));
      await sleep(round < 5 ? 1500 : 3000);
      await stopReads();
      if (round < 5) {
        sessionStorage.setItem('probe-round', String(round + 1));
        await finish('page ' + (round + 1) + ' of 6', false);
        location.reload();
        return null;
      }
      return 'page 6 of 6';
    },
  };

  (async () => {
    let config;
    try {
      config = await (await fetch('lorvane-api://localhost/api/probe')).json();
      const run = situations[config.situation];
      if (!run) throw new Error('no situation ' + config.situation);
      const note = await run(config);
      if (note !== null) await finish(note, true);
    } catch (e) {
      measuring = false;
      await log('probe-report ' + JSON.stringify({ error: String(e && e.message || e), errors }));
      await log('probe-done');
    }
  })();
})();
