#pragma once

// The page's API, injected into the application's own page before its scripts
// run. Calls leave as JSON text; answers and events arrive as JSON text, read
// here, so that records keep their key order and the program never builds a
// script of a large value. An event's text, and a large answer's, comes in
// the comment of an empty function, read back from its source; a large
// answer's comes as a script of its own just before the reply, which then
// only names it ({"later":N}).
namespace lorvane::shell {

inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.lorvane) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lorvane;
  if (!handler) return;
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = 1;
  // Large answers' texts by number, or what waits for one whose reply came first.
  var later = new Map();
  // The source of a function, however the page's scripts change functions.
  var sourceOf = Function.prototype.call.bind(Function.prototype.toString);
  function carried(f) {
    var source = sourceOf(f);
    return source.slice(source.indexOf('/*') + 2, source.lastIndexOf('*/'));
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError('Channel must be created with new');
    Object.defineProperty(this, 'id', { value: nextChannel++ });
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __lorvaneChannel: this.id }; };

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error('arguments cannot be sent: ' + e.message));
    }
    return handler.postMessage(text).then(read).then(function (answer) {
      if (answer.ok) return answer.value;
      throw new Error(answer.error);
    });
  }

  function read(raw) {
    var answer = JSON.parse(raw);
    if (answer.later === undefined) return answer;
    var text = later.get(answer.later);
    if (typeof text === 'string') {
      later.delete(answer.later);
      return JSON.parse(text);
    }
    return new Promise(function (resolve) {
      later.set(answer.later, function (text) { resolve(JSON.parse(text)); });
    });
  }

  function listen(event, fn) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = { fn: fn };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.fn(payload); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, '__lorvane', {
    value: Object.freeze({
      event: deliver,
      eventText: function (name, f) {
        if (listeners.has(name)) deliver(name, JSON.parse(carried(f)));
      },
      answerText: function (number, f) {
        var text = carried(f);
        var waiting = later.get(number);
        later.delete(number);
        if (typeof waiting === 'function') waiting(text); else later.set(number, text);
      },
      channel: function (id, value) {
        var ch = channels.get(id);
        if (ch) { try { ch.onmessage(value); } catch (e) { console.error(e); } }
      }
    })
  });

  Object.defineProperty(window, 'lorvane', {
    value: Object.freeze({ invoke: invoke, listen: listen, Channel: Channel, selftest: __SELFTEST__ }),
    enumerable: true
  });
})();
)JS";

}  // namespace lorvane::shell
