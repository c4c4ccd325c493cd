// Keyed codes shared with the desktop shell: HMAC-SHA256 written as lower-case hex. The identity key is
// used as its 64-character text (64 ASCII bytes), never decoded from hex.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';

export function hmac(key, message) {
  const keyBytes = typeof key === 'string' ? Buffer.from(key, 'ascii') : key;
  return createHmac('sha256', keyBytes).update(message, 'utf8').digest();
}

export function hmacHex(key, message) {
  return hmac(key, message).toString('hex');
}

export function randomHex(bytes) {
  return randomBytes(bytes).toString('hex');
}

export function isLowerHex(text, length) {
  return typeof text === 'string' && text.length === length && /^[0-9a-f]*$/.test(text);
}

// Compares two texts without stopping at the first difference. Texts of different lengths never match.
export function sameText(received, expected) {
  if (typeof received !== 'string' || typeof expected !== 'string') return false;
  const a = Buffer.from(received, 'utf8');
  const b = Buffer.from(expected, 'utf8');
  if (a.length !== b.length) return false;
  return timingSafeEqual(a, b);
}

// The proofs and codes, one line per field, joined by single line feeds with no final line feed.
export function identityProof(keyText, label, port, nonce) {
  return hmacHex(keyText, [label, '127.0.0.1', String(port), nonce].join('\n'));
}

export function launchProof(keyText, label, nonce) {
  return hmacHex(keyText, `${label}\n${nonce}`);
}

// The 32-byte key of the decision-confirmation messages, derived from the identity key text.
export function confirmKey(keyText, label) {
  return hmac(keyText, label);
}

export function confirmCode(confirmKeyBytes, lines) {
  return hmacHex(confirmKeyBytes, lines.map(String).join('\n'));
}
