'use strict';

// MIDI controllers: the system's ports, an input to listen to with its
// incoming messages, its mapping as JSON, and raw bytes to an output.
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-midi')) return;

  const KEEP = 50;  // incoming messages shown

  function show(el, text, ok) {
    el.textContent = text;
    el.className = 'result ' + (ok ? 'good' : 'bad');
  }

  function hex(bytes) {
    return bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ');
  }

  function fill(select, ports) {
    select.textContent = '';
    for (const p of ports) {
      const opt = document.createElement('option');
      opt.value = p.id;
      opt.textContent = p.id;
      select.append(opt);
    }
  }

  async function listPorts() {
    try {
      const ports = await api.invoke('midi_ports', {});
      fill($('midi-inputs'), ports.inputs);
      fill($('midi-outputs'), ports.outputs);
      show($('midi-result'), ports.inputs.length + ' inputs, ' + ports.outputs.length + ' outputs.', true);
    } catch (e) {
      show($('midi-result'), e.message, false);
    }
  }

  function received(batch) {
    const list = $('midi-messages');
    for (const [number, bytes] of batch) {
      const li = document.createElement('li');
      li.textContent = '#' + number + '  ' + hex(bytes);
      list.prepend(li);
    }
    while (list.children.length > KEEP) list.lastChild.remove();
  }

  $('midi-refresh').addEventListener('click', listPorts);

  $('midi-listen').addEventListener('click', async () => {
    const id = $('midi-inputs').value;
    if (!id) return show($('midi-result'), 'Choose an input first.', false);
    try {
      await api.invoke('midi_listen', { id, onMessage: new api.Channel(received) });
      show($('midi-result'), 'Listening to ' + id + '.', true);
    } catch (e) {
      show($('midi-result'), e.message, false);
    }
  });

  $('midi-stop').addEventListener('click', async () => {
    const id = $('midi-inputs').value;
    try {
      await api.invoke('midi_stop', { id });
      show($('midi-result'), 'Stopped ' + id + '.', true);
    } catch (e) {
      show($('midi-result'), e.message, false);
    }
  });

  $('midi-route-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const id = $('midi-inputs').value;
    let mapping;
    try {
      mapping = JSON.parse($('midi-mapping').value);
    } catch (e) {
      return show($('midi-route-result'), 'Not JSON: ' + e.message, false);
    }
    try {
      await api.invoke('midi_route', {
        id,
        bindings: mapping.bindings || [],
        jogTicks: mapping.jogTicks || 0,
        pads: mapping.pads || null,
      });
      show($('midi-route-result'), 'Mapping set for ' + id + '.', true);
    } catch (e) {
      show($('midi-route-result'), e.message, false);
    }
  });

  $('midi-send-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const id = $('midi-outputs').value;
    const text = $('midi-bytes').value.trim();
    const bytes = text ? text.split(/[\s,]+/).map((t) => Number(t)) : [];
    try {
      await api.invoke('midi_send', { id, bytes });
      show($('midi-send-result'), 'Sent ' + bytes.length + ' bytes to ' + id + '.', true);
    } catch (e) {
      show($('midi-send-result'), e.message, false);
    }
  });

  listPorts();
})();
