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
