// The digest of everything the built files come from; "write" stores it in static/build-info.json
// after a build, "check" fails when the committed build no longer matches the sources.
import { createHash } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { readFileSync, writeFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const editor = fileURLToPath(new URL('..', import.meta.url));
const info = join(editor, '..', 'static', 'build-info.json');
const inputs = ['index.html', 'package.json', 'package-lock.json', 'tsconfig.json', 'vite.config.ts', 'src', 'public'];

function files(path) {
  if (!existsSync(path)) return [];
  if (!statSync(path).isDirectory()) return [path];
  return readdirSync(path).flatMap((n) => files(join(path, n)));
}

function digest() {
  const h = createHash('sha256');
  const all = inputs.flatMap((i) => files(join(editor, i))).map((f) => relative(editor, f).split('\\').join('/'));
  for (const name of all.sort()) {
    // Line ends do not count: a checkout with CRLF builds the same files.
    h.update(name + '\0' + readFileSync(join(editor, name), 'utf8').replace(/\r\n/g, '\n') + '\0');
  }
  return h.digest('hex');
}

// The scripts the entry page loads before anything else, gzipped: Monaco and the rest load later.
const INITIAL_LIMIT = 400 * 1024;
function initialScriptBytes() {
  const page = readFileSync(join(editor, '..', 'static', 'index.html'), 'utf8');
  return [...page.matchAll(/<script[^>]*src="\/(assets\/[^"]+)"/g)]
    .reduce((n, m) => n + gzipSync(readFileSync(join(editor, '..', 'static', m[1]))).length, 0);
}

const mode = process.argv[2];
if (mode === 'write') {
  const initial = initialScriptBytes();
  if (initial > INITIAL_LIMIT) {
    console.error(`the initial script is ${initial} bytes gzipped, over ${INITIAL_LIMIT}: load more of it on first use`);
    process.exit(1);
  }
  writeFileSync(info, JSON.stringify({ sources: digest(), initialScriptGzipBytes: initial }, null, 2) + '\n');
} else {
  let stored = '';
  try {
    stored = JSON.parse(readFileSync(info, 'utf8')).sources;
  } catch {}
  if (stored !== digest()) {
    console.error('editor build out of date: run npm run build in editor/');
    process.exit(1);
  }
  console.log('editor build is current');
}
