// Checks plugin.json: the repository's (both halves of the plugin read it) and, when given, the
// one a CMake build stamped (build/<preset>/plugin.json), against the plugin.json format
// (plugin-json.schema.json) with ajv; the stamped version must equal package.json's; every
// page the app declares lives under the app's or its settings' path.
//
//   node scripts/check-plugin-json.mjs [build/debug/plugin.json]
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv from 'ajv';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
const read = (p) => JSON.parse(readFileSync(p, 'utf8'));
const pkg = read(join(web, 'package.json'));
const validate = new Ajv({ allErrors: true }).compile(read(join(here, 'plugin-json.schema.json')));

let failed = false;
function fail(msg) {
  console.error(`check-plugin-json: ${msg}`);
  failed = true;
}

function check(path, { stamped }) {
  const meta = read(path);
  if (!validate(meta)) {
    for (const e of validate.errors) {
      fail(`${path}: ${e.instancePath || '/'} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ''}`);
    }
  }
  const pages = (meta.includes ?? []).filter((i) => i.type === 'page');
  for (const p of pages) {
    if (!(p.path === `/a/${meta.id}` || p.path?.startsWith(`/a/${meta.id}/`) || p.path === `/plugins/${meta.id}`)) {
      fail(`${path}: page "${p.name}" has path ${p.path}, outside /a/${meta.id} and /plugins/${meta.id}`);
    }
  }
  if (pages.filter((p) => p.defaultNav).length !== 1) {
    fail(`${path}: exactly one page must be the default (defaultNav)`);
  }
  if (stamped && meta.info?.version !== pkg.version) {
    fail(`${path}: version ${meta.info?.version}, but web/package.json says ${pkg.version}`);
  }
  if (pkg.name !== meta.id) {
    fail(`web/package.json is named ${pkg.name}, the plugin ${meta.id}`);
  }
}

check(resolve(web, '../plugin.json'), { stamped: false });
const built = process.argv[2];
if (built) {
  check(resolve(built), { stamped: true });
}
if (failed) {
  process.exit(1);
}
console.log(`check-plugin-json: plugin.json OK${built ? ` (and ${built}, version ${pkg.version})` : ''}`);
