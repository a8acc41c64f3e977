'use strict';

// Track analysis: queue a library track, follow its "analysis" events, pause
// and resume, and read the stored result with its beat grid drawn over the
// song's length.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-analysis')) return;

  const KEEP = 60;  // events shown
  const KEYS = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

  function show(el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok === null ? 'neutral' : ok ? 'good' : 'bad');
  }
  const advice = window.lorvaneAdvice || ((text) => text);
  // The tracks queued from this panel, by id, with their titles: the result
  // line follows their events to the end, failures included.
  const queued = new Map();

  async function findTracks() {
    const args = {};
    if ($('an-query').value.trim()) args.query = $('an-query').value;
    try {
      const tracks = await api.invoke('library_tracks', args);
      const select = $('an-tracks');
      select.textContent = '';
      for (const t of tracks.slice(0, 500)) {
        const opt = document.createElement('option');
        opt.value = t.id;
        opt.textContent = (t.artist ? t.artist + ' – ' : '') + t.title;
        select.append(opt);
      }
      show($('an-result'), tracks.length + ' tracks', true);
    } catch (e) {
      show($('an-result'), e.message, false);
    }
  }
  $('an-find').addEventListener('submit', (ev) => { ev.preventDefault(); findTracks(); });

  $('an-queue').addEventListener('click', async () => {
    const id = $('an-tracks').value;
    if (!id) return show($('an-result'), 'Choose a track first.', false);
    try {
      queued.set(id, $('an-tracks').selectedOptions[0].textContent);
      await api.invoke('analysis_queue', { items: [{ id, source: 'local-track:' + id }] });
      if (queued.has(id)) show($('an-result'), 'Queued ' + queued.get(id) + '.', null);
    } catch (e) {
      queued.delete(id);
      show($('an-result'), advice(e.message), false);
    }
  });

  $('an-paused').addEventListener('change', async () => {
    try {
      $('an-paused').checked = await api.invoke('analysis_pause', { paused: $('an-paused').checked });
    } catch (e) {
      show($('an-result'), e.message, false);
    }
  });
  api.listen('analysis-paused', (paused) => { $('an-paused').checked = paused === true; });
  api.invoke('analysis_pause', {}).then((p) => { $('an-paused').checked = p === true; }, () => {});

  api.listen('analysis', (e) => {
    const li = document.createElement('li');
    li.textContent = e.id + '  ' + e.status + '  ' + Math.round(e.progress * 100) + ' %' + (e.message ? '  ' + e.message : '');
    const list = $('an-events');
    list.prepend(li);
    while (list.children.length > KEEP) list.lastChild.remove();
    if (queued.has(e.id)) {
      const title = queued.get(e.id);
      if (e.status === 'failed') {
        queued.delete(e.id);
        show($('an-result'), 'The analysis of ' + title + ' failed: ' + advice(e.message || 'no reason given'), false);
      } else if (e.status === 'done') {
        queued.delete(e.id);
        show($('an-result'), 'Analysed ' + title + '.', true);
      } else {
        show($('an-result'), (e.status === 'working' ? 'Analysing ' : 'Waiting: ') + title + ' ' +
          Math.round(e.progress * 100) + ' %' + (e.message ? ' · ' + e.message : ''), null);
      }
    }
    if (e.status === 'done' && e.id === $('an-tracks').value) readResult();
  });

  function draw(r) {
    const canvas = $('an-overview');
    const g = canvas.getContext('2d');
    const w = canvas.width, h = canvas.height;
    g.clearRect(0, 0, w, h);
    const total = Math.max(r.durationMs, 1);
    const x = (ms) => (ms / total) * w;
    g.fillStyle = 'rgba(120, 120, 120, 0.25)';  // the audible span
    g.fillRect(x(r.audioStartMs), 0, x(r.audioEndMs) - x(r.audioStartMs), h);
    g.fillStyle = 'rgba(80, 160, 255, 0.3)';  // vocal regions
    for (const v of r.vocalRegions) g.fillRect(x(v.startMs), h * 0.7, x(v.endMs) - x(v.startMs), h * 0.3);
    g.strokeStyle = '#999';
    g.beginPath();
    for (const b of r.beatsMs) { g.moveTo(x(b) + 0.5, h * 0.45); g.lineTo(x(b) + 0.5, h * 0.7); }
    g.stroke();
    g.strokeStyle = '#e33';
    g.beginPath();
    for (const b of r.downbeatsMs) { g.moveTo(x(b) + 0.5, h * 0.2); g.lineTo(x(b) + 0.5, h * 0.7); }
    g.stroke();
    g.fillStyle = '#fb0';
    g.font = '10px sans-serif';
    for (const c of r.hotCues) { g.fillRect(x(c.ms), 0, 2, h * 0.2); g.fillText(c.label, x(c.ms) + 3, 10); }
  }

  async function readResult() {
    const id = $('an-tracks').value;
    if (!id) return;
    try {
      const found = await api.invoke('library_analysis', { ids: [id] });
      const r = found[id];
      if (!r) {
        $('an-summary').textContent = 'No stored analysis for this track.';
        $('an-overview').getContext('2d').clearRect(0, 0, $('an-overview').width, $('an-overview').height);
        return;
      }
      const f = r.features;
      const num = (v, unit) => (v === null || v === undefined ? '–' : v + unit);
      const key = f.keyPitchClass === null ? '–' : KEYS[f.keyPitchClass] + (f.keyMode === 'minor' ? ' minor' : ' major');
      $('an-summary').textContent =
        'Tempo ' + num(f.bpm, ' BPM') + ' · key ' + key + ' · loudness ' +
        num(f.integratedLufs === null ? null : f.integratedLufs.toFixed(1), ' LUFS') + ' · peak ' +
        num(f.truePeakDbtp === null ? null : f.truePeakDbtp.toFixed(1), ' dBTP') + ' · energy ' + num(f.energy, '') +
        ' · ' + r.beatsMs.length + ' beats, ' + r.hotCues.length + ' hot cues';
      draw(r);
    } catch (e) {
      show($('an-result'), e.message, false);
    }
  }
  $('an-read').addEventListener('click', readResult);
  $('an-tracks').addEventListener('change', readResult);
})();
