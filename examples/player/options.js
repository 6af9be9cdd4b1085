'use strict';
// The player's command line.

const USAGE = 'usage: examples/player/run [--port N] [--smb ADDRESS --user U --password P --share S]\n' +
  '  (the password may come from VANTREL_SMB_PASSWORD instead of --password)';

class UsageError extends Error {}

function parseOptions(args, env) {
  const options = { port: 0, smb: null, user: null, password: env.VANTREL_SMB_PASSWORD || null, share: null };
  const names = { '--port': 'port', '--smb': 'smb', '--user': 'user', '--password': 'password', '--share': 'share' };
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--help' || args[i] === '-h') throw new UsageError(USAGE);
    const key = names[args[i]];
    if (!key) throw new UsageError(`player: unknown argument "${args[i]}"\n${USAGE}`);
    if (i + 1 >= args.length) throw new UsageError(`player: ${args[i]} needs a value\n${USAGE}`);
    options[key] = args[++i];
  }
  const port = Number(options.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new UsageError(`player: --port must be 0 to 65535\n${USAGE}`);
  options.port = port;
  if (options.smb) {
    const missing = ['user', 'password', 'share'].filter((k) => !options[k]);
    if (missing.length) throw new UsageError(`player: --smb needs ${missing.map((k) => `--${k}`).join(', ')}\n${USAGE}`);
  } else if (options.user || options.share) {
    throw new UsageError(`player: --user and --share go with --smb\n${USAGE}`);
  }
  return options;
}

module.exports = { parseOptions, UsageError };
