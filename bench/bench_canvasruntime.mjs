// The canvas runtime's TSX compile (stripTypes + transformJsx, with the
// sucrase bundled into it) of a 5,000-line canvas beside the npm sucrase's
// typescript+jsx transform on the same text, under the same node.
// Run after a build: node bench/bench_canvasruntime.mjs [bundled runtime.js]
// (scripts/deps.sh installs the pinned sucrase into .deps/canvas).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, '.deps/canvas/node_modules/'));
const { transform } = require('sucrase');

const sandbox = {};
const bundled = process.argv[2] || join(root, 'build/core/canvas/runtime/canvas-runtime.js');
vm.runInNewContext(readFileSync(bundled, 'utf8'), sandbox);
const rt = sandbox.VorlexCanvasRuntime;

function canvasOf(lines) {
  const out = ["import { Card, CardHeader, CardBody, Text, Stat, Row } from 'ruvedo/vorori';",
    'type Item = { id: number; label: string };',
    'function Line({ item, on }: { item: Item; on: boolean }) {',
    '  const style = { gap: 8, opacity: on ? 1 : 0.5 };',
    '  return <Row style={style}><Text>{item.label}</Text><Stat value={String(item.id)} label="id" /></Row>;',
    '}',
    'export default function Big() {',
    '  const [on, setOn] = useState<boolean>(true);',
    '  return (',
    '    <Card>',
    '      <CardHeader>Big canvas</CardHeader>',
    '      <CardBody>'];
  while (out.length < lines - 5) {
    const i = out.length;
    out.push(`        <Line item={{ id: ${i}, label: "row ${i}" } as Item} on={on} />`);
  }
  out.push('      </CardBody>', '    </Card>', '  );', '}', '');
  return out.join('\n');
}

function time(fn, rounds) {
  fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / rounds;
}

const source = canvasOf(5000);
const rounds = 20;
const ours = time(() => rt.transformJsx(rt.stripTypes(source)), rounds);
const theirs = time(() => transform(source, { transforms: ['typescript', 'jsx'], jsxPragma: 'h' }), rounds);
console.log(`canvas of ${source.split('\n').length} lines, ${(source.length / 1024).toFixed(0)} KiB, ${rounds} rounds`);
console.log(`canvas runtime: ${ours.toFixed(2)} ms   sucrase: ${theirs.toFixed(2)} ms   ratio ${(ours / theirs).toFixed(2)}x`);
