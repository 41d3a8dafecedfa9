'use strict';
// The page: reads the image, shows what it holds, checks its signature, asks for a port
// and runs the library's one-shot upgrade on it (f28up_upgrade_image).

const $ = (id) => document.getElementById(id);
const kDefaultBaudIndex = 10;  // 115200 bit/s
const kPhases = ['', 'test', 'wake the application', 'unlock', 'erase', 'stream', 'start', 'completion', 'port lost'];
const kStepWords = ['', 'begins', 'ends', ''];

let module = null;
let running = false;
// A stop pressed during this run. The library forgets a stop asked for before its call
// began, so the page keeps it and asks before every call.
let stopAsked = false;
const gbk = new TextDecoder('gbk');  // the library's messages are GBK bytes

function logLine(text) {
  const log = $('log');
  if (log.textContent && !log.textContent.endsWith('\n')) log.textContent += '\n';
  log.textContent += text + '\n';
  log.scrollTop = log.scrollHeight;
}

function logBytes(bytes) {
  const log = $('log');
  log.textContent += gbk.decode(bytes);
  log.scrollTop = log.scrollHeight;
}

// The page talks to this machine only. ?serial= names a WebSocket bridge to a simulated
// device (f28sim --websocket), on the loopback interface; any other address is refused
// before anything is sent. Without it the page uses Web Serial.
const kBridgeForm = /^ws:\/\/(127\.0\.0\.1|\[::1\]|localhost):([0-9]{1,5})\/?$/i;
const kBridgeHelp = 'This page talks to a test bridge on this machine only: ?serial=ws://127.0.0.1:PORT, ' +
    'ws://[::1]:PORT or ws://localhost:PORT.';

// Why a ?serial= value is refused ('' when it is a loopback bridge's address).
function bridgeProblem(value) {
  const m = kBridgeForm.exec(value);
  if (m) {
    const port = Number(m[2]);
    return port >= 1 && port <= 65535 ? '' : 'the port ' + m[2] + ' is no TCP port (1-65535)';
  }
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(value);
  if (!scheme) return 'it is no ws:// address';
  if (scheme[1].toLowerCase() !== 'ws') return 'it is a ' + scheme[1] + ':// address, not ws://';
  let url = null;
  try {
    url = new URL(value);
  } catch (e) {
    return 'it is no well-formed address';
  }
  if (url.username || url.password) return 'it names a user';
  // The host as written: the address parser would make 127.1 or 0x7f.1 into 127.0.0.1.
  const host = /^ws:\/\/(\[[^\]]*\]|[^:/?#]*)/i.exec(value)[1].toLowerCase();
  if (!['127.0.0.1', '[::1]', 'localhost'].includes(host)) return 'the host ' + host + ' is not this machine';
  if (!url.port) return 'it names no port';
  return 'it names more than a host and a port';
}

// The bridges named by ?serial=, and why they are refused ('' when they are not).
function bridges() {
  const values = new URLSearchParams(location.search).getAll('serial');
  for (const v of values) {
    const why = bridgeProblem(v);
    if (why) {
      return { urls: [], problem: 'The address ?serial=' + v + ' is refused, and nothing was sent: ' + why + '. ' +
                                  kBridgeHelp };
    }
  }
  return { urls: values, problem: '' };
}

// Why this browser cannot upgrade ('' when it can).
function whyUnsupported() {
  const bridge = bridges();
  if (bridge.problem) return bridge.problem;
  if (bridge.urls.length) return '';
  if (!window.isSecureContext) {
    return 'This page was not opened from a secure address (https://, or http://127.0.0.1 or localhost), ' +
        'so the browser gives it no serial ports. Open it from such an address.';
  }
  if (!('serial' in navigator)) {
    return 'This browser has no Web Serial: use a current Chrome or Edge on a desktop computer.';
  }
  return '';
}

// ---- bytes, hashes, signatures -------------------------------------------------

function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---- the image -----------------------------------------------------------------

async function fileBytes(input) {
  const file = input.files && input.files[0];
  return file ? new Uint8Array(await file.arrayBuffer()) : null;
}

// The tool's summary of the image ('image info'), from the same walk.
function imageInfo(image) {
  const at = module._malloc(Math.max(image.length, 1));
  module.HEAPU8.set(image, at);
  const json = module.UTF8ToString(module._web_image_info(at, image.length));
  module._free(at);
  const answer = JSON.parse(json);
  // The tool's words on how to override it do not apply here: the page has no override.
  answer.summary.map_refusal = answer.map_refusal.replace(/ \(--[^)]*\)$/, '');
  return answer.summary;
}

function hex6(word) {
  return '0x' + word.toString(16).toUpperCase().padStart(6, '0');
}

async function showImage(image) {
  const info = imageInfo(image);
  const sha = hex(await crypto.subtle.digest('SHA-256', image));
  $('sha256').textContent = sha;
  const ranges = info.ranges.map((r) => hex6(r.first_word) + '-' + hex6(r.last_word) + '  ' + r.bytes + ' bytes  ' +
      (r.sector ? 'sector ' + r.sector : 'outside the flash'));
  // The verdict and the password line first: a long list of ranges scrolls below them.
  const lines = [
    'usable        ' + (info.usable && !info.map_refusal ? 'yes' : 'no'),
    'password line ' + (info.password_line ? 'present' : 'absent'),
    'data records  ' + info.data_records + ' (' + info.data_bytes + ' bytes)',
    'sectors       ' + (info.sectors.length ? info.sectors.join(', ') : 'none'),
  ].concat(info.problems.map((p) => 'problem: ' + p), info.map_refusal ? ['refused: ' + info.map_refusal] : [],
           info.warnings.map((w) => 'warning: ' + w),
           ['flash words   ' + (ranges.length ? ranges.join('\n              ') : 'none')]);
  $('info').textContent = lines.join('\n');
  return info;
}

$('image').addEventListener('change', async () => {
  $('sha256').textContent = '';
  $('info').textContent = '';
  const image = await fileBytes($('image'));
  if (image && module) await showImage(image);
});

// ---- the run -------------------------------------------------------------------

function finish(code, explanation) {
  $('result').textContent = String(code);
  $('explanation').textContent = explanation;
  logLine('result ' + code + ': ' + explanation);
}

function explain(code, portLost) {
  return module.UTF8ToString(module._web_explain(code, portLost));
}

// The checks made before any port is asked for; the refusal's code, or 0.
async function refusal(image) {
  const info = await showImage(image);
  if (!info.usable) {
    finish(info.walk_result || module._web_image_refusal(), explain(module._web_image_refusal(), 0));
    return true;
  }
  if (info.map_refusal) {
    finish(module._web_image_refusal(), info.map_refusal + ': nothing was sent');
    return true;
  }
  const password = $('password').value.trim();
  if (password && !/^[0-9A-Fa-f]{32}$/.test(password)) {
    const code = module._web_password_refusal();
    finish(code, explain(code, 0));
    return true;
  }
  const key = await fileBytes($('pubkey'));
  const sig = await fileBytes($('signature'));
  if (key || sig) {
    const problem = key && sig ? (await judgeSignature(image, key, sig)).problem
                               : 'give both the public key and the image\'s .sig, or neither';
    if (problem) {
      finish(module._web_image_refusal(), problem + ': nothing was sent');
      return true;
    }
    logLine('signature verified');
  }
  return false;
}

// The link to the device; null when the user chose no port.
async function chooseLink() {
  const url = bridges().urls[0];
  if (url) return socketLink(url);
  try {
    return serialLink(await navigator.serial.requestPort());
  } catch (e) {
    return null;
  }
}

function copyString(text) {
  const n = module.lengthBytesUTF8(text) + 1;
  const at = module._malloc(n);
  module.stringToUTF8(text, at, n);
  return at;
}

async function upgrade() {
  const image = await fileBytes($('image'));
  if (!image) {
    finish(module._web_image_refusal(), 'choose an image file first');
    return;
  }
  if (await refusal(image)) return;
  const link = await chooseLink();
  if (!link) {
    logLine('no port was chosen');
    return;
  }
  if (stopAsked) {
    finish(module._web_stop_code(), explain(module._web_stop_code(), 0));
    return;
  }
  module.f28port = new PagePort(module, link, logLine);
  const at = module._malloc(image.length);
  module.HEAPU8.set(image, at);
  const name = copyString(link.name);
  const password = copyString($('password').value.trim());
  const baud = Number($('baud').value);
  logLine('upgrade at ' + module._web_bit_rate(baud) + ' bit/s on ' + link.name);
  const code = stopAsked ? module._web_stop_code() : await module.ccall('f28up_upgrade_image', 'number', ['number', 'number', 'number', 'number', 'number'],
                                  [name, baud, password, at, image.length], { async: true });
  const lost = module._f28up_last_port_lost();
  module.HEAPU8.fill(0, password, password + module.lengthBytesUTF8($('password').value.trim()));
  [at, name, password].forEach((p) => module._free(p));
  finish(code, explain(code, lost));
}

$('upgrade').addEventListener('click', async () => {
  if (running || !module) return;
  running = true;
  stopAsked = false;
  $('upgrade').disabled = true;
  $('stop').disabled = false;
  $('result').textContent = '';
  $('explanation').textContent = '';
  $('progress').value = 0;
  try {
    await upgrade();
  } catch (e) {
    logLine('internal error: ' + e.message);
  } finally {
    running = false;
    $('upgrade').disabled = false;
    $('stop').disabled = true;
  }
});

// Enter in a field must not send the form away (and reload the page).
$('form').addEventListener('submit', (e) => e.preventDefault());

$('stop').addEventListener('click', () => {
  if (!running) return;
  stopAsked = true;
  module._f28up_request_stop();
  logLine('stopping at the next safe point');
});

// How fast the lines went: the stream's time from its first line to its last answer.
const kPhaseStream = 5;
let streamStart = 0;
function noteStreamTime(phase, step, done) {
  if (phase !== kPhaseStream) return;
  if (step === 1) streamStart = performance.now();
  if (step !== 2 || done === 0) return;
  const ms = performance.now() - streamStart;
  $('phase').dataset.msPerLine = (ms / done).toFixed(3);
  logLine('streamed ' + done + ' lines in ' + (ms / 1000).toFixed(2) + ' s (' + (ms / done).toFixed(2) + ' ms a line)');
}

// ---- start ---------------------------------------------------------------------

function fillBitRates() {
  const select = $('baud');
  select.textContent = '';
  for (let k = 0; module._web_bit_rate(k) > 0; ++k) {
    const option = document.createElement('option');
    option.value = String(k);
    option.textContent = module._web_bit_rate(k) + ' bit/s';
    option.selected = k === kDefaultBaudIndex;
    select.appendChild(option);
  }
}

async function start() {
  const why = whyUnsupported();
  if (why) {
    $('unsupported').textContent = why;
    $('unsupported').hidden = false;
    $('form').hidden = true;
    document.body.dataset.ready = bridges().problem ? 'refused' : 'unsupported';
    return;
  }
  const bridge = bridges().urls;
  if (bridge.length) {
    $('bridge').textContent = 'Test bridge: this page is talking to ' + bridge.join(', ') +
        ', a simulated device\'s bridge on this machine, not to a serial port.';
    $('bridge').hidden = false;
  }
  module = await createF28Module({
    print: logLine,
    printErr: logLine,
    onMessage: logBytes,
    onProgress: (done, total) => {
      $('progress').max = Math.max(total, 1);
      $('progress').value = done;
    },
    onEvent: (phase, step, done, total, result) => {
      noteStreamTime(phase, step, done);
      const words = [kPhases[phase] || 'phase ' + phase, kStepWords[step] || ''];
      if (total > 0) words.push(done + '/' + total);
      $('phase').textContent = words.filter(Boolean).join(' ');
    },
  });
  module._web_attach();
  fillBitRates();
  const image = await fileBytes($('image'));
  if (image) await showImage(image);
  $('upgrade').disabled = false;
  document.body.dataset.ready = '1';
}

start();
