// Folds the pinned sucrase into the canvas runtime script, so that a live
// canvas page compiles its TypeScript and JSX with a real parser and needs
// nothing from outside. The licence texts of every package bundled open the
// result. Run by the build:
//   node bundle-canvas-runtime.mjs <runtime.js> <node_modules> <out.js>
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const [runtimePath, modules, outPath] = process.argv.slice(2);
if (!runtimePath || !modules || !outPath) {
  console.error('usage: bundle-canvas-runtime.mjs <runtime.js> <node_modules> <out.js>');
  process.exit(2);
}
const require = createRequire(join(modules, '/'));
const esbuild = require('esbuild');

const result = await esbuild.build({
  stdin: { contents: "export { transform } from 'sucrase';", resolveDir: modules, loader: 'js' },
  bundle: true,
  format: 'iife',
  globalName: 'VorlexCanvasSucrase',
  platform: 'browser',
  target: 'es2019',
  minify: true,
  legalComments: 'none',
  metafile: true,
  write: false,
  logLevel: 'error',
});

// The package folder of each bundled file, and its licence.
const packages = new Map();
for (const input of Object.keys(result.metafile.inputs)) {
  const at = input.lastIndexOf('node_modules/');
  if (at < 0) continue;
  const parts = input.slice(at + 'node_modules/'.length).split('/');
  const name = parts[0].startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
  if (packages.has(name)) continue;
  const dir = join(modules, name);
  const version = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')).version;
  const licence = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'license'].map((f) => join(dir, f)).find(existsSync);
  if (!licence) {
    console.error(`no licence file in ${dir}`);
    process.exit(1);
  }
  packages.set(name, { version, text: readFileSync(licence, 'utf8').trim() });
}

const bundle = result.outputFiles[0].text;
const runtime = readFileSync(runtimePath, 'utf8');
// The script is inlined into a page: it must not end its script element.
for (const [what, text] of [['bundle', bundle], ['runtime', runtime]]) {
  if (/<\/script|<!--/i.test(text)) {
    console.error(`the ${what} holds a script end or comment opener`);
    process.exit(1);
  }
}
let head = '/*\n';
for (const [name, { version, text }] of packages)
  head += ` * ${name} ${version}\n *\n` + text.replace(/\*\//g, '* /').split('\n').map((l) => (' * ' + l).trimEnd()).join('\n') + '\n *\n';
head += ' */\n';

mkdirSync(dirname(outPath), { recursive: true });
writeFileSync(outPath, head + bundle + runtime);
