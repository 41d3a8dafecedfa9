'use strict';
// The signature of an image file, judged as the tool judges it (f28upgrade image verify,
// tools/cli/checks/signature*.cpp): the same key files, the same kinds of key, the same
// signature encodings.
//
//   public key  PEM "PUBLIC KEY" (SubjectPublicKeyInfo) or its DER, or PEM "RSA PUBLIC
//               KEY" (PKCS#1); an EC point compressed or not, its curve named or written
//               out. Taken: ECDSA on P-256, RSA of 2048 bits or more; nothing else.
//   signature   ECDSA: an ECDSA-Sig-Value in strict DER (definite, shortest lengths; the
//               INTEGERs shortest and positive; nothing behind it). RSA: PKCS#1 v1.5
//               over SHA-256, exactly as many bytes as the modulus.
//
// WebCrypto does the arithmetic. It is handed a key rebuilt here in its one DER form and
// the raw r || s it verifies, so that what it takes never decides what is taken.

const kSmallestRsaBits = 2048;
const kOid = {
  ecPublicKey: '1.2.840.10045.2.1',
  prime256v1: '1.2.840.10045.3.1.7',
  primeField: '1.2.840.10045.1.1',
  rsaEncryption: '1.2.840.113549.1.1.1',
};
const kCurveNames = {
  '1.3.132.0.34': 'P-384', '1.3.132.0.35': 'P-521', '1.2.840.10045.3.1.1': 'P-192', '1.3.132.0.33': 'P-224',
  '1.3.132.0.10': 'secp256k1',
};
// P-256 (prime256v1): y^2 = x^3 + a x + b over p, base point G of order n.
const P256 = {
  p: 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn,
  a: 0xffffffff00000001000000000000000000000000fffffffffffffffffffffffcn,
  b: 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn,
  gx: 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n,
  gy: 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n,
  n: 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n,
};

// ---- DER ------------------------------------------------------------------------

// One value at bytes[at]: {tag, start, end} of its contents; null when there is none.
// strict: its length as DER writes it (short form below 128, else the fewest bytes).
// Otherwise long forms with extra length bytes are read as well, as libcrypto reads
// keys; an indefinite length never is.
function derValue(bytes, at, limit, strict) {
  if (at + 2 > limit) return null;
  const tag = bytes[at];
  let n = bytes[at + 1];
  let start = at + 2;
  if (n & 0x80) {
    const k = n & 0x7f;
    if (k === 0 || k > 4 || start + k > limit) return null;
    n = 0;
    for (let j = 0; j < k; ++j) n = n * 256 + bytes[start + j];
    start += k;
    if (strict && (n < 0x80 || bytes[at + 2] === 0)) return null;
  }
  if (start + n > limit) return null;
  return { tag, start, end: start + n };
}

// The values inside a constructed value, in order; null when they do not fill it exactly.
function derChildren(bytes, value, strict) {
  const out = [];
  for (let at = value.start; at < value.end;) {
    const child = derValue(bytes, at, value.end, strict);
    if (!child) return null;
    out.push(child);
    at = child.end;
  }
  return out;
}

function derContents(bytes, value) {
  return bytes.subarray(value.start, value.end);
}

function derOid(bytes, value) {
  if (!value || value.tag !== 0x06 || value.end === value.start) return '';
  const parts = [];
  let n = 0;
  for (let at = value.start; at < value.end; ++at) {
    n = n * 128 + (bytes[at] & 0x7f);
    if (!(bytes[at] & 0x80)) {
      if (parts.length === 0) parts.push(n < 80 ? Math.floor(n / 40) : 2, n < 80 ? n % 40 : n - 80);
      else parts.push(n);
      n = 0;
    }
  }
  return parts.join('.');
}

// A non-negative INTEGER written the shortest way: its magnitude as a BigInt, else null.
function derUnsigned(bytes, value) {
  if (!value || value.tag !== 0x02 || value.end === value.start) return null;
  const c = derContents(bytes, value);
  if (c[0] & 0x80) return null;  // negative
  if (c.length > 1 && c[0] === 0 && !(c[1] & 0x80)) return null;  // a padding byte
  return bigOf(c);
}

function bigOf(bytes) {
  let n = 0n;
  for (const b of bytes) n = (n << 8n) | BigInt(b);
  return n;
}

function bytesOf(n, width) {
  const out = new Uint8Array(width);
  for (let j = width - 1; j >= 0; --j, n >>= 8n) out[j] = Number(n & 0xffn);
  return out;
}

function bitLength(n) {
  return n === 0n ? 0 : n.toString(2).length;
}

function derEncode(tag, ...parts) {
  const n = parts.reduce((sum, p) => sum + p.length, 0);
  const length = [];
  for (let m = n; m > 0; m = Math.floor(m / 256)) length.unshift(m % 256);
  const head = n < 0x80 ? [tag, n] : [tag, 0x80 | length.length, ...length];
  const out = new Uint8Array(head.length + n);
  out.set(head);
  let at = head.length;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function derInteger(n) {
  let width = Math.max(1, Math.ceil(bitLength(n) / 8));
  let b = bytesOf(n, width);
  if (b[0] & 0x80) b = Uint8Array.from([0, ...b]);
  return derEncode(0x02, b);
}

function derOidBytes(oid) {
  const parts = oid.split('.').map(Number);
  const out = [parts[0] * 40 + parts[1]];
  for (const p of parts.slice(2)) {
    const seven = [];
    for (let m = p; ; m = Math.floor(m / 128)) {
      seven.unshift((m % 128) | (seven.length ? 0x80 : 0));
      if (m < 128) break;
    }
    out.push(...seven);
  }
  return derEncode(0x06, Uint8Array.from(out));
}

// ---- P-256 points ---------------------------------------------------------------

function modPow(base, exponent, m) {
  let result = 1n;
  base %= m;
  for (; exponent > 0n; exponent >>= 1n) {
    if (exponent & 1n) result = (result * base) % m;
    base = (base * base) % m;
  }
  return result;
}

// An encoded point (04 x y, or 02/03 x) as {x, y} on P-256; null when it is not one.
function p256Point(c) {
  const { p, a, b } = P256;
  if (c.length === 65 && c[0] === 4) {
    const x = bigOf(c.subarray(1, 33));
    const y = bigOf(c.subarray(33));
    return x < p && y < p && (y * y - (x * x * x + a * x + b)) % p === 0n ? { x, y } : null;
  }
  if (c.length !== 33 || (c[0] !== 2 && c[0] !== 3)) return null;
  const x = bigOf(c.subarray(1));
  if (x >= p) return null;
  const rhs = (x * x * x + a * x + b) % p;
  let y = modPow(rhs, (p + 1n) / 4n, p);  // p = 3 (mod 4)
  if ((y * y) % p !== rhs) return null;
  if ((y & 1n) !== BigInt(c[0] & 1)) y = p - y;
  return { x, y };
}

// Whether written-out curve parameters (ECParameters) are P-256's.
function isP256Parameters(bytes, params) {
  const fields = params.tag === 0x30 && derChildren(bytes, params, false);
  if (!fields || fields.length < 5) return false;
  const [version, field, curve, base, order] = fields;
  const prime = field.tag === 0x30 && derChildren(bytes, field, false);
  const ab = curve.tag === 0x30 && derChildren(bytes, curve, false);
  if (derUnsigned(bytes, version) !== 1n || !prime || prime.length !== 2 || !ab || ab.length < 2) return false;
  if (derOid(bytes, prime[0]) !== kOid.primeField || derUnsigned(bytes, prime[1]) !== P256.p) return false;
  if (ab[0].tag !== 0x04 || ab[1].tag !== 0x04 || base.tag !== 0x04) return false;
  const g = p256Point(derContents(bytes, base));
  return bigOf(derContents(bytes, ab[0])) === P256.a && bigOf(derContents(bytes, ab[1])) === P256.b &&
      g !== null && g.x === P256.gx && g.y === P256.gy && derUnsigned(bytes, order) === P256.n;
}

// ---- keys -----------------------------------------------------------------------

function latin1(bytes) {
  return new TextDecoder('latin1').decode(bytes);
}

// The label of the first PEM block of a text ('' when it has none).
function firstPemLabel(text) {
  const m = /-----BEGIN ([^-\r\n]*)-----/.exec(text);
  return m ? m[1] : '';
}

// A key file's DER and what it holds: {der, pkcs1} ('PUBLIC KEY' or its DER; 'RSA PUBLIC
// KEY'), or null.
function keyDer(bytes) {
  if (bytes.length && bytes[0] === 0x30) return { der: bytes, pkcs1: false };
  const text = latin1(bytes);
  const m = /-----BEGIN (RSA )?PUBLIC KEY-----([\s\S]*?)-----END \1?PUBLIC KEY-----/.exec(text);
  if (!m) return null;
  try {
    return { der: Uint8Array.from(atob(m[2].replace(/\s+/g, '')), (ch) => ch.charCodeAt(0)), pkcs1: !!m[1] };
  } catch (e) {
    return null;
  }
}

// RSAPublicKey (SEQUENCE of n and e) as {kind: 'rsa', n, e}, or null.
function rsaOf(bytes, value) {
  const parts = value && value.tag === 0x30 && derChildren(bytes, value, false);
  if (!parts || parts.length !== 2) return null;
  const n = derUnsigned(bytes, parts[0]);
  const e = derUnsigned(bytes, parts[1]);
  return n && e ? { kind: 'rsa', n, e } : null;
}

// A key file read: {kind: 'ec', curve, point} or {kind: 'rsa', n, e} or
// {kind: 'other'}; null when it holds no public key.
function readKey(bytes) {
  const file = keyDer(bytes);
  if (!file) return null;
  const b = file.der;
  const top = derValue(b, 0, b.length, false);  // what follows it is not read
  if (file.pkcs1) return rsaOf(b, top);
  const spki = top && top.tag === 0x30 && derChildren(b, top, false);
  if (!spki || spki.length !== 2 || spki[0].tag !== 0x30 || spki[1].tag !== 0x03) return null;
  const algorithm = derChildren(b, spki[0], false);
  const bits = derContents(b, spki[1]);
  if (!algorithm || algorithm.length < 1 || bits.length < 1 || bits[0] !== 0) return null;
  const oid = derOid(b, algorithm[0]);
  const keyBits = bits.subarray(1);
  if (oid === kOid.rsaEncryption) {
    return rsaOf(keyBits, derValue(keyBits, 0, keyBits.length, false));
  }
  if (oid !== kOid.ecPublicKey) return { kind: 'other' };
  const params = algorithm[1];
  let curve = '';
  if (params && params.tag === 0x06) {
    const named = derOid(b, params);
    curve = named === kOid.prime256v1 ? 'P-256' : kCurveNames[named] || named;
  } else if (params && isP256Parameters(b, params)) {
    curve = 'P-256';
  }
  if (curve !== 'P-256') return { kind: 'ec', curve: curve || 'unknown curve' };
  const point = p256Point(keyBits);
  return point ? { kind: 'ec', curve, point } : null;
}

// The tool's words on a key it does not take; '' when it takes it.
function keyRefusal(key) {
  if (key.kind === 'ec') {
    return key.curve === 'P-256' ? '' : 'the key is ECDSA ' + key.curve +
        ': the tool takes ECDSA keys on P-256 (prime256v1) alone';
  }
  if (key.kind === 'rsa') {
    const bits = bitLength(key.n);
    return bits >= kSmallestRsaBits ? '' : 'the key is RSA ' + bits + ', too small: RSA keys need ' +
        kSmallestRsaBits + ' bits or more (better: ECDSA P-256)';
  }
  return 'the key is neither ECDSA nor RSA: the tool takes ECDSA P-256 keys (or RSA of ' + kSmallestRsaBits +
      ' bits or more)';
}

// The key in the one form WebCrypto is given: a SubjectPublicKeyInfo in DER, the point
// uncompressed and the curve named.
function importKey(key) {
  if (key.kind === 'ec') {
    const point = Uint8Array.from([4, ...bytesOf(key.point.x, 32), ...bytesOf(key.point.y, 32)]);
    const spki = derEncode(0x30, derEncode(0x30, derOidBytes(kOid.ecPublicKey), derOidBytes(kOid.prime256v1)),
                           derEncode(0x03, Uint8Array.from([0, ...point])));
    return crypto.subtle.importKey('spki', spki, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  }
  const rsa = derEncode(0x30, derInteger(key.n), derInteger(key.e));
  const spki = derEncode(0x30, derEncode(0x30, derOidBytes(kOid.rsaEncryption), Uint8Array.from([5, 0])),
                         derEncode(0x03, Uint8Array.from([0, ...rsa])));
  return crypto.subtle.importKey('spki', spki, { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' }, false, ['verify']);
}

// ---- signatures -----------------------------------------------------------------

// An ECDSA-Sig-Value in strict DER as the raw r || s of 32 bytes each that WebCrypto
// verifies; null when it is none. An r or s of more than 32 bytes is no P-256 value: it
// gives an r || s that cannot verify (all zero).
function rawOfSignature(der) {
  const seq = derValue(der, 0, der.length, true);
  if (!seq || seq.tag !== 0x30 || seq.end !== der.length) return null;
  const ints = derChildren(der, seq, true);
  if (!ints || ints.length !== 2) return null;
  const out = new Uint8Array(64);
  for (let half = 0; half < 2; ++half) {
    const v = derUnsigned(der, ints[half]);
    if (v === null) return null;
    if (bitLength(v) > 256) return new Uint8Array(64);
    out.set(bytesOf(v, 32), half * 32);
  }
  return out;
}

// How the signature of an image fares with a key: {verdict, problem}. verdict: 'good';
// 'key', the key is refused (none, or of a kind not taken); 'signature', the signature
// is refused (not this key's kind or form, or not over these bytes). The problem is in
// the tool's words.
async function judgeSignature(image, keyBytes, sigBytes) {
  const refuse = (verdict, problem) => ({ verdict, problem });
  const label = firstPemLabel(latin1(keyBytes));
  if (/PRIVATE KEY$/.test(label)) {
    return refuse('key', 'it is a private key, not the public key: the check takes the public key that belongs to it');
  }
  const key = readKey(keyBytes);
  if (!key) return refuse('key', 'no public key: the file holds neither a PEM \'PUBLIC KEY\' nor its DER');
  const why = keyRefusal(key);
  if (why) return refuse('key', why);
  if (!sigBytes.length) return refuse('signature', 'the signature is empty');
  let cryptoKey;
  try {
    cryptoKey = await importKey(key);
  } catch (e) {
    return refuse('key', 'no public key: the browser cannot use this key (' + e.message + ')');
  }
  let ok;
  if (key.kind === 'ec') {
    const raw = rawOfSignature(sigBytes);
    if (!raw) return refuse('signature', 'the signature is no DER ECDSA signature of a P-256 key');
    ok = await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, cryptoKey, raw, image);
  } else {
    const bytes = Math.ceil(bitLength(key.n) / 8);
    if (sigBytes.length !== bytes) {
      return refuse('signature', 'the signature is no signature of this RSA key (' + sigBytes.length +
                    ' bytes, not ' + bytes + ')');
    }
    ok = await crypto.subtle.verify({ name: 'RSASSA-PKCS1-v1_5' }, cryptoKey, sigBytes, image);
  }
  return ok ? { verdict: 'good', problem: '' }
            : refuse('signature', 'the signature does not match: the file was changed after it was signed, ' +
                     'or another key signed it');
}
