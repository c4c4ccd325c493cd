// Reply helpers. Every reply closes its connection after the body: the desktop shell reads to the end
// of the stream.
const REASONS = { 200: 'OK', 204: 'No Content', 400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found',
  405: 'Method Not Allowed', 413: 'Payload Too Large' };

export const BODY_LIMIT = 1 << 20;

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function send(res, status, type, body, extraHeaders = {}) {
  if (res.headersSent || res.destroyed) return;
  const bytes = Buffer.from(body, 'utf8');
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': bytes.length,
    'Cache-Control': 'no-store',
    Connection: 'close',
    ...extraHeaders,
  });
  res.end(bytes);
}

export function sendJson(res, status, value) {
  send(res, status, 'application/json', JSON.stringify(value));
}

// The whole reply written straight to the socket, for replies the HTTP layer would not send as they are
// (a 204 with a body) or not at that pace. With `byteDelayMs` each byte goes out on its own.
export function sendRaw(socket, status, value, { byteDelayMs = 0 } = {}) {
  const body = JSON.stringify(value);
  const text = `HTTP/1.1 ${status} ${REASONS[status] ?? 'Status'}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
  const bytes = Buffer.from(text, 'utf8');
  if (byteDelayMs <= 0) {
    socket.end(bytes);
    return;
  }
  let next = 0;
  const timer = setInterval(() => {
    if (socket.destroyed) {
      clearInterval(timer);
      return;
    }
    socket.write(bytes.subarray(next, next + 1));
    next += 1;
    if (next >= bytes.length) {
      clearInterval(timer);
      socket.end();
    }
  }, byteDelayMs);
  socket.write(bytes.subarray(0, 1));
  next = 1;
  socket.on('close', () => clearInterval(timer));
}

export function readBody(req, limit = BODY_LIMIT) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, 'the request body is too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The request body as a JSON object; anything else is a 400.
export async function readJsonObject(req) {
  const text = await readBody(req);
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError(400, 'the body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, 'the body is not a JSON object');
  }
  return value;
}
