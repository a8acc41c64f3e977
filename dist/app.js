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
