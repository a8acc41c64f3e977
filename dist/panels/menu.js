'use strict';

// Menus and updates: the pop-up menu on a right click, menu actions by id,
// the update check, and the "menu" events listed. The language is the
// page's own (app.js).
(function () {
  const api = window.lorvane;
  const $ = (id) => document.getElementById(id);
  if (!api || !$('panel-menu')) return;

  function show(text, ok) {
    const el = $('menu-result');
    el.textContent = text;
    el.className = 'result ' + (ok ? 'good' : 'bad');
  }

  async function run(cmd, args, done) {
    try {
      await api.invoke(cmd, args);
      show(done, true);
    } catch (e) {
      show(e.message, false);
    }
  }

  $('menu-action-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const id = $('menu-action-id').value.trim();
    run('menu_action', { id }, 'Handled "' + id + '".');
  });

  $('menu-update').addEventListener('click', () =>
    run('update_check', { manual: true }, 'Checking for updates…'));

  $('panel-menu-events').addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    run('menu_popup', { x: ev.clientX, y: ev.clientY }, 'Pop-up menu shown.');
  });

  api.listen('menu', (payload) => {
    const li = document.createElement('li');
    li.textContent = String(payload);
    $('menu-events').prepend(li);
    while ($('menu-events').children.length > 8) $('menu-events').lastChild.remove();
  });
})();
