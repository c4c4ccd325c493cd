// The command line the desktop shell uses: app --port <port> --host 127.0.0.1 (the two options in
// either order). Anything else is refused.
export const USAGE = 'usage: korvo-protected.mjs app --port <1-65535> --host 127.0.0.1';

export function parseArgs(argv) {
  if (argv[0] !== 'app') {
    return { error: argv.length === 0 ? 'no command given' : `unknown command "${argv[0]}"` };
  }
  const options = new Map();
  for (let i = 1; i < argv.length; i += 2) {
    const name = argv[i];
    if (name !== '--port' && name !== '--host') return { error: `unknown argument "${name}"` };
    if (options.has(name)) return { error: `${name} is given twice` };
    if (i + 1 >= argv.length) return { error: `${name} needs a value` };
    options.set(name, argv[i + 1]);
  }
  if (!options.has('--port')) return { error: '--port is missing' };
  if (!options.has('--host')) return { error: '--host is missing' };
  const portText = options.get('--port');
  const port = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : NaN;
  if (!(port >= 1 && port <= 65535)) return { error: `"${portText}" is not a port from 1 to 65535` };
  const host = options.get('--host');
  if (host !== '127.0.0.1') return { error: `the host must be 127.0.0.1, not "${host}"` };
  return { port, host };
}
