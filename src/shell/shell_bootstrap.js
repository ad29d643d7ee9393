// Injected before the page's own scripts (after qwebchannel.js): the global entry points
// the front end calls. Calls made before the web channel is connected wait for it.
(function () {
  'use strict';
  if (window.__quorvaneInvoke) return;

  function connectChannel() {
    return new Promise(function (resolve, reject) {
      function attempt() {
        if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
          return false;
        }
        new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects); });
        return true;
      }
      if (attempt()) return;
      document.addEventListener('DOMContentLoaded', function () {
        if (!attempt()) reject('command channel unavailable');
      }, { once: true });
    });
  }

  var channel = connectChannel();
  var nextRequest = 1;
  var pending = new Map();

  channel.then(function (objects) {
    objects.shell.settled.connect(function (id, outcome) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      var reply;
      try { reply = JSON.parse(outcome); } catch (e) { return call.reject('malformed reply from the shell'); }
      if ('err' in reply) call.reject(reply.err); else call.resolve(reply.ok);
    });
    objects.shell.progress.connect(function (id, progressJson) {
      var call = pending.get(id);
      if (call && call.onProgress) {
        try { call.onProgress(JSON.parse(progressJson)); } catch (e) { /* the caller's problem */ }
      }
    });
  });

  // Shell calls that settle later: the id pairs the answer with its promise.
  function request(method, extraArgs, onProgress) {
    return channel.then(function (objects) {
      return new Promise(function (resolve, reject) {
        var id = nextRequest++;
        pending.set(id, { resolve: resolve, reject: reject, onProgress: onProgress });
        objects.shell[method].apply(null, [id].concat(extraArgs));
      });
    });
  }

  function define(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: false });
  }

  // Once connected, a call goes out in the same task: no turn through the channel's promise.
  var connected = null;
  channel.then(function (objects) { connected = objects; });
  function invokeCommand(objects, name, argsJson) {
    return new Promise(function (resolve) {
      objects.commands.invoke(String(name), String(argsJson), resolve);
    });
  }

  define('__quorvaneInvoke', function (name, argsJson) {
    if (connected) return invokeCommand(connected, name, argsJson);
    return channel.then(function (objects) { return invokeCommand(objects, name, argsJson); });
  });

  define('__quorvaneShell', Object.freeze({
    notify: function (title, body) {
      return channel.then(function (objects) { objects.shell.notify(String(title), String(body)); });
    },
    openFiles: function (options) { return request('openFiles', [JSON.stringify(options || {})]); },
    restart: function () {
      return channel.then(function (objects) { objects.shell.restart(); });
    },
    checkUpdate: function () { return request('checkUpdate', []); },
    downloadAndInstall: function (onProgress) { return request('downloadAndInstall', [], onProgress); },
  }));
})();
