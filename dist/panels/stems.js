'use strict';

// Stem separation per deck: separate the loaded song, follow its progress,
// pause or cancel, play the stems or the plain song, the four stem gains, and
// export chosen stems to a folder.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-stems')) return;

  const STEMS = ['vocals', 'drums', 'bass', 'other'];

  function show(el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok ? 'good' : 'bad');
  }

  function deckBox(deck) {
    const box = document.createElement('fieldset');
    const legend = document.createElement('legend');
    const worded = window.lorvaneWorded || ((el, word) => { el.textContent = word; return el; });
    worded(legend, 'Deck ' + 'AB'[deck]);
    box.append(legend);

    const row = (...els) => {
      const div = document.createElement('div');
      div.append(...els);
      box.append(div);
      return div;
    };
    const button = (text, action) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'small';
      b.textContent = text;
      b.addEventListener('click', action);
      return b;
    };
    const input = (type, value, label) => {
      const i = document.createElement('input');
      i.type = type;
      i.value = value;
      if (label) i.placeholder = label;
      return i;
    };

    const track = input('text', '', 'track id (optional)');
    const processor = input('checkbox', '');
    const procLabel = document.createElement('label');
    procLabel.append(processor, ' processor only');
    const result = document.createElement('p');
    result.className = 'result';
    const progress = document.createElement('progress');
    progress.max = 1;
    progress.value = 0;
    const status = document.createElement('span');

    const call = async (name, args, done) => {
      try {
        const answer = await api.invoke(name, args);
        show(result, typeof done === 'function' ? done(answer) : done || 'Done.', true);
      } catch (e) {
        show(result, (window.lorvaneAdvice || String)(e.message), false);
      }
    };

    row(track, procLabel,
      button('Separate', () => call('stems_separate', {
        deck, model: 'htdemucs', track: track.value || null, processor: processor.checked,
      }, 'Separation started.')),
      button('Pause', () => call('stems_pause', { deck, paused: true }, 'Paused.')),
      button('Resume', () => call('stems_pause', { deck, paused: false }, 'Resumed.')),
      button('Cancel', () => call('stems_cancel', { deck }, 'Cancelled.')));
    row(progress, status);
    row(button('Stems on', () => call('stems_use', { deck, on: true }, 'Playing the stems.')),
      button('Stems off', () => call('stems_use', { deck, on: false }, 'Playing the song.')),
      button('Forget stems', () => call('stems_use', { deck, on: false, forget: true }, 'Stems forgotten.')));

    const gains = STEMS.map((name) => {
      const g = input('range', '1');
      g.min = 0;
      g.max = 1.5;
      g.step = 0.01;
      g.title = name;
      const label = document.createElement('label');
      label.className = 'gain';
      const value = document.createElement('output');
      const showValue = () => { value.textContent = Math.round(Number(g.value) * 100) + ' %'; };
      g.addEventListener('input', showValue);
      showValue();
      label.append(name + ' ', g, value);
      row(label);
      return g;
    });
    const sendGains = () => api.invoke('audio_send_many', {
      messages: [{ type: 'stemGains', deck, gains: gains.map((g) => Number(g.value)) }],
    }).catch((e) => show(result, e.message, false));
    gains.forEach((g) => g.addEventListener('input', sendGains));

    const dest = input('text', '', 'export folder');
    const title = input('text', '', 'title');
    const picks = STEMS.map((name) => {
      const c = input('checkbox', name);
      c.checked = true;
      const label = document.createElement('label');
      label.append(c, ' ' + name);
      return [c, label];
    });
    row(dest, title, ...picks.map(([, l]) => l),
      button('Export', () => call('stems_export', {
        track: track.value, parts: picks.filter(([c]) => c.checked).map(([c]) => c.value),
        dest: dest.value, title: title.value,
      }, (written) => 'Exported ' + (Array.isArray(written) ? written.join(', ') : 'the stems') + '.')));
    box.append(result);

    return {
      box,
      event(e) {
        progress.value = e.progress;
        const parts = [e.status, Math.round(e.progress * 100) + '%', e.seconds.toFixed(1) + ' s'];
        if (e.device) parts.push(e.device);
        if (e.song_seconds !== null) parts.push('song ' + e.song_seconds.toFixed(1) + ' s');
        if (e.message !== null) parts.push(e.message);
        status.textContent = ' ' + parts.join(' · ');
        if (e.status === 'failed') show(result, (window.lorvaneAdvice || String)(e.message || 'the separation failed'), false);
        if (e.status === 'ready') show(result, e.message === 'cached' ? 'Stored stems attached.' : 'Stems attached.', true);
      },
    };
  }

  const decks = [deckBox(0), deckBox(1)];
  for (const d of decks) $('stems-decks').append(d.box);
  api.listen('stems', (e) => {
    if (e && decks[e.deck]) decks[e.deck].event(e);
  });
  api.invoke('stems_warm', {}).catch(() => {});
})();
