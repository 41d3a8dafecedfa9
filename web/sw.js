'use strict';
// The page's files kept by the browser, so that once loaded the page works with no
// network, as in a plant. Each request goes to the network first and its answer is kept;
// without a network the kept copy answers. A new build is so taken at its first load
// with a network, and the page never runs files older than the last it was served.
const kCache = 'f28upgrade-page-1';
const kFiles = ['./', 'index.html', 'app.js', 'port.js', 'signature.js', 'style.css', 'f28web.js', 'f28web.wasm',
                'manifest.webmanifest', 'icon.svg'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(kCache).then((cache) => cache.addAll(kFiles)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== kCache).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()));
});

// The page's own files: the network's copy when it answers (kept for next time), else the
// kept one. The address's query (?serial=...) does not name another file.
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith(fetch(event.request).then((answer) => {
    if (answer.ok) {
      const copy = answer.clone();
      caches.open(kCache).then((cache) => cache.put(event.request, copy));
    }
    return answer;
  }).catch(() => caches.match(event.request, { ignoreSearch: true })));
});
