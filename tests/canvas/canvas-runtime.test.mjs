// The canvas runtime script in a jsdom page: compiler passes as tables,
// fixture canvases, the renderer's batching and storage, the SDK's markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.CANVAS_NODE_MODULES + '/');
const { JSDOM } = require('jsdom');
const script = readFileSync(process.env.CANVAS_RUNTIME_JS, 'utf8');

function page(config) {
  const dom = new JSDOM('<!DOCTYPE html><div id="root"></div>', { runScripts: 'outside-only', url: 'http://localhost/' });
  const messages = [];
  dom.window.console.log = (...args) => messages.push(args);
  if (config) dom.window.__ruvedoVorori = config;
  dom.window.eval(script);
  return { dom, win: dom.window, rt: dom.window.VorlexCanvasRuntime, root: dom.window.document.getElementById('root'), messages };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

const { rt } = page();

// stripTypes removes TypeScript and leaves JSX as written.
const stripRows = [
  ['byte order mark', '\uFEFFconst a = 1;', 'const a = 1;'],
  ['declaration annotation', 'const a: number = 1;', 'const a = 1;'],
  ['generic call', 'const [n, setN] = useState<number>(0);', 'const [n, setN] = useState(0);'],
  ['satisfies', 'const c = { a: 1 } satisfies Record<string, number>;', 'const c = { a: 1 } ;'],
  ['optional parameter and return type', 'function f(a?: string): void {}', 'function f(a) {}'],
  ['JSX text with a type keyword stays', 'const t = <Text>Pick a type of chart</Text>;\nconst n = 1;',
    'const t = <Text>Pick a type of chart</Text>;\nconst n = 1;'],
  ['JSX text with as stays', '<Text>Use this as a guide</Text>', '<Text>Use this as a guide</Text>'],
];
for (const [name, input, want] of stripRows) {
  test(`stripTypes: ${name}`, () => assert.equal(rt.stripTypes(input), want));
}

const jsxRows = [
  ['component reference', '<Card>x</Card>', 'h(Card, null, "x")'],
  ['dotted component', '<UI.Card />', 'h(UI.Card, null )'],
  ['fragment', '<><a/></>', 'h(Fragment, null, h(\'a\', null))'],
  ['less-than in code stays', 'const a = b < c;', 'const a = b < c;'],
];
for (const [name, input, want] of jsxRows) {
  test(`transformJsx: ${name}`, () => assert.equal(rt.transformJsx(input), want));
}

// Each TypeScript and JSX form compiled by the runtime and rendered.
const formRows = [
  ['JSX text with type and as', null, 'Pick a type of chart as you like',
    'const el = <Text>Pick a type of chart as you like</Text>;\n  const n = 1;\n  return el;'],
  ['generic hook call', null, '3',
    'const [n] = useState<number>(3);\n  return <p>{n}</p>;'],
  ['satisfies', null, '2',
    'const c = { a: 2 } satisfies Record<string, number>;\n  return <p>{c.a}</p>;'],
  ['enum', null, 'B1',
    'return <p>{Kind[Kind.B] + Kind.B}</p>;', 'enum Kind { A, B }'],
  ['string enum', null, 'bee',
    'return <p>{Kind.B}</p>;', "enum Kind { A = 'a', B = 'bee' }"],
  ['interface and type alias', null, 'x-2',
    'const p: P = { a: "x", n: 2 };\n  return <p>{p.a + "-" + p.n}</p>;', 'interface P { a: string; n: N }\ntype N = number;'],
  ['as and non-null', null, '5',
    'const v = (5 as unknown) as number;\n  const o: { n?: number } = { n: v };\n  return <p>{o.n!}</p>;'],
  ['object members and conditionals stay', null, '8:4:yes',
    'const s = { gap: 8, pad: 4 };\n  const ok = true;\n  return <p>{s.gap + ":" + s.pad + ":" + (ok ? "yes" : "no")}</p>;'],
  ['arrow with typed parameters and return', null, '6',
    'const twice = (n: number = 3): number => n * 2;\n  return <p>{twice()}</p>;'],
  ['generic function', null, 'a',
    'return <p>{first<string>(["a", "b"])}</p>;', 'function first<T>(xs: T[]): T { return xs[0]; }'],
  ['class attribute', '<div class="k">c</div>', 'c'],
  ['attribute without value', '<input disabled />', ''],
  ['text keeps inner spaces', '<p>Hello <b>you</b> there</p>', 'Hello you there'],
  ['strings with braces and script end', '<p>{"}" + "</script>"}</p>', '}</script>'],
  ['namespace sdk import', null, 'ok', 'return <V.Text>ok</V.Text>;', "import * as V from 'ruvedo/vorori';"],
  ['type-only import', null, 'ok', 'const t: T = "ok";\n  return <p>{t}</p>;', "import type { T } from './types';"],
];
for (const [name, jsx, want, body, head] of formRows) {
  test(`compiles: ${name}`, () => {
    const src = (head ? head + '\n' : '') + 'export default function R() {\n  ' + (body || `return ${jsx};`) + '\n}\n';
    const { root, result } = mountSource(src);
    assert.equal(result.ok, true, root.textContent);
    assert.equal(root.textContent, want);
  });
}

test('compiles: class attribute reaches the element as its class', () => {
  const { root } = mountSource('export default function R() { return <div class="k">c</div>; }');
  assert.equal(root.querySelector('div').getAttribute('class'), 'k');
});

function mountSource(src, config) {
  const p = page(config);
  const result = p.rt.compileAndMount(src, p.root);
  return { ...p, result };
}

test('compile error shows the block and the source', () => {
  const { root, result } = mountSource('export default function A() { return <div>{ }</div> +; }');
  assert.equal(result.ok, false);
  const pre = root.querySelector('pre');
  assert.match(pre.textContent, /^Canvas compile error:\n/);
  assert.equal(pre.getAttribute('style'), 'color:#f85149;padding:16px;white-space:pre-wrap');
});

test('import from another module fails to compile', () => {
  const { root, result } = mountSource("import x from 'left-pad';\nexport default function A() { return <p>{x}</p>; }");
  assert.equal(result.ok, false);
  assert.match(root.textContent, /^Canvas compile error:\nCannot import 'left-pad'/);
});

test('runtime error while evaluating', () => {
  const { root, result } = mountSource('throw new Error("boom");');
  assert.equal(result.ok, false);
  assert.match(root.textContent, /^Canvas runtime error:\nboom/);
});

test('no default export', () => {
  const { root, result } = mountSource('const x = 1;');
  assert.deepEqual({ ...result }, { ok: false, error: 'no_default_export' });
  assert.equal(root.textContent, 'No default export found in this canvas.');
});

test('script injection in a canvas string stays text', () => {
  const { root, win, result } = mountSource(
    'export default function A() { return <p title={"\\"\\u003e\\u003cimg src=x onerror=window.pwned=2>"}>{"\\u003cscript>window.pwned=1\\u003c/script>"}</p>; }');
  assert.equal(result.ok, true);
  assert.equal(root.querySelector('img'), null);
  assert.equal(root.querySelector('script'), null);
  assert.equal(win.pwned, undefined);
  assert.equal(root.querySelector('p').textContent, '<script>window.pwned=1</script>');
});

for (const [name, src] of [
  ['named default export', 'export default function R() { return <p>ok</p>; }'],
  ['anonymous default export', 'export default function () { return <p>ok</p>; }'],
  ['default arrow export', 'export default () => <p>ok</p>;'],
  ['top-level App', 'function App() { return <p>ok</p>; }'],
  ['TSX with types and sdk import', "import { Card } from 'ruvedo/vorori';\ntype P = { n: number };\n"
    + 'function Box({ n }: P) { const s = { gap: 8, pad: 2 }; return <Card style={s}>{n > 0 ? "ok" : "no"}</Card>; }\n'
    + 'export default function R() { return <Box n={1} />; }'],
]) {
  test(`finds the component: ${name}`, () => {
    const { root, result } = mountSource(src);
    assert.equal(result.ok, true, root.textContent);
    assert.equal(root.textContent, 'ok');
  });
}

test('hooks: sibling state, one re-render per batch, effects with clean-up', async () => {
  const src = `
    let renders = 0; const log = [];
    function Counter({ id }) {
      const [n, setN] = useState(0);
      return <button id={id} onClick={() => { setN(n + 1); setN(v => v + 1); setN(v => v + 1); }}>{n}</button>;
    }
    export default function R() {
      renders++;
      const [t, setT] = useState(0);
      useEffect(() => { log.push('on' + t); return () => log.push('off' + t); }, [t]);
      const ref = useRef(null);
      window.__probe = { renders, log, ref, setT };
      return <div ref={ref}><Counter id="a" /><Counter id="b" /></div>;
    }`;
  const { root, win } = mountSource(src);
  const a = root.querySelector('#a');
  a.dispatchEvent(new win.MouseEvent('click'));
  await tick();
  assert.equal(root.querySelector('#a').textContent, '3');
  assert.equal(root.querySelector('#b').textContent, '0');
  assert.equal(win.__probe.renders, 2);
  assert.equal(win.__probe.ref.current, root.firstChild);
  win.__probe.setT(1);
  await tick();
  assert.deepEqual([...win.__probe.log], ['on0', 'off0', 'on1']);
});

test('stored state: page state, then storage, then default', async () => {
  const src = `export default function R() {
      const [a, setA] = useCanvasState('a', 'dflt');
      const [b] = useCanvasState('b', 'dflt');
      const [c] = useCanvasState('c', 'dflt');
      window.__setA = setA;
      return <p>{a}|{b}|{c}</p>;
    }`;
  const p = page({ fileName: 'r.canvas.tsx', themeKind: 'light', state: { a: 'fromPage' } });
  p.win.localStorage.setItem('vorlex-canvas:r.canvas.tsx:b', JSON.stringify('fromStore'));
  p.win.localStorage.setItem('vorlex-canvas:r.canvas.tsx:c', '{broken');
  assert.equal(p.rt.compileAndMount(src, p.root).ok, true);
  assert.equal(p.root.textContent, 'fromPage|fromStore|dflt');
  p.win.__setA((v) => v + '!');
  p.win.__setA((v) => v + '?');
  await tick();
  assert.equal(p.root.textContent, 'fromPage!?|fromStore|dflt');
  assert.equal(p.win.localStorage.getItem('vorlex-canvas:r.canvas.tsx:a'), '"fromPage!?"');
});

test('actions: one without type is ignored; top-level page only logs', () => {
  const p = page();
  p.rt.compileAndMount('export default function R() { const d = useCanvasAction(); d({}); d(null); d({ type: "go", n: 1 }); return null; }', p.root);
  assert.equal(p.messages.length, 1);
  assert.equal(p.messages[0][0], 'canvas action');
  assert.equal(p.messages[0][2], '{"type":"go","n":1}');
});

function render(jsx, config) {
  const p = mountSource(`export default function R() { return ${jsx}; }`, config);
  assert.equal(p.result.ok, true, p.root.textContent);
  return p;
}

test('theme: light tokens when the page says light', () => {
  const { root } = render('<Text tone="secondary">x</Text>', { themeKind: 'light' });
  assert.equal(root.querySelector('p').style.color, 'rgba(20, 20, 20, 0.74)');
});

test('SDK: row, grid, stat, table, button', () => {
  const { root } = render(`<Stack>
      <Row align="end" justify="space-between" wrap>a</Row>
      <Grid columns={3}>g</Grid>
      <Stat value="12" label="Open" />
      <Table headers={["A", "B"]} rows={[["1", "2"], { 0: "x", 1: "y" }]} />
      <Button variant="primary" disabled>Go</Button>
    </Stack>`);
  const [row, grid] = root.firstChild.children;
  assert.equal(row.style.alignItems, 'flex-end');
  assert.equal(row.style.justifyContent, 'space-between');
  assert.equal(row.style.flexWrap, 'wrap');
  assert.equal(grid.style.gridTemplateColumns, 'repeat(3, minmax(0,1fr))');
  assert.deepEqual([...root.querySelectorAll('td')].map((t) => t.textContent), ['1', '2', 'x', 'y']);
  const button = root.querySelector('button');
  assert.equal(button.getAttribute('type'), 'button');
  assert.equal(button.hasAttribute('disabled'), true);
  assert.equal(button.style.cursor, 'not-allowed');
});

test('SDK: bar chart geometry and hyphenated SVG attributes', () => {
  const { root } = render('<BarChart categories={["a", "b"]} data={[2, 4]} xLabel="x" />');
  const svg = root.querySelector('svg');
  assert.equal(svg.namespaceURI, 'http://www.w3.org/2000/svg');
  assert.equal(svg.getAttribute('viewBox'), '0 0 560 180');
  const rects = [...svg.querySelectorAll('rect')];
  // group 256, bar max(4, 256/1.5 - 2)
  const barW = 256 / 1.5 - 2;
  assert.equal(Number(rects[1].getAttribute('x')), 36 + 256 + 4);
  assert.equal(Number(rects[1].getAttribute('width')), barW);
  assert.equal(Number(rects[1].getAttribute('height')), 140);
  assert.equal(Number(rects[0].getAttribute('y')), 12 + 140 - 70);
  const label = svg.querySelector('text');
  assert.equal(label.getAttribute('font-size'), '10');
  assert.equal(label.getAttribute('text-anchor'), 'middle');
  assert.equal(label.hasAttribute('fontSize'), false);
  assert.equal(Number(label.getAttribute('x')), 36 + 128);
});

test('SDK: line chart points and stroke width', () => {
  const { root } = render('<LineChart categories={["a", "b", "c"]} series={[{ data: [0, 5, 10], tone: "danger" }]} />');
  const line = root.querySelector('polyline');
  assert.equal(line.getAttribute('points'), '36,152 292,82 548,12');
  assert.equal(line.getAttribute('stroke'), '#f85149');
  assert.equal(line.getAttribute('stroke-width'), '2');
});

test('SDK: pie chart slices', () => {
  const { root } = render('<PieChart data={[{ value: 3 }, { value: 1 }]} />');
  const paths = [...root.querySelectorAll('path')];
  assert.equal(paths.length, 2);
  assert.match(paths[0].getAttribute('d'), /^M 70 70 L 70 16 A 54 54 0 1 1 /);
  assert.match(paths[1].getAttribute('d'), / A 54 54 0 0 1 /);
  assert.equal(paths[1].getAttribute('fill'), '#3fb950');
  assert.equal(root.querySelector('svg').getAttribute('viewBox'), '0 0 140 140');
});

test('SDK: collapsible section, todo list, usage bar, diff', async () => {
  const p = render(`<div>
      <CollapsibleSection title="More"><i>inside</i></CollapsibleSection>
      <TodoList items={[{ content: "a", status: "completed" }, { title: "b" }]} />
      <UsageBar segments={[{ value: 1 }, { value: 3 }]} />
      <DiffView lines={[{ type: "add", text: "+x" }, "same"]} />
      <DiffStats additions={2} />
    </div>`);
  assert.ok(p.root.querySelector('i'));
  p.root.querySelector('button').dispatchEvent(new p.win.MouseEvent('click'));
  await tick();
  assert.equal(p.root.querySelector('i'), null);
  assert.deepEqual([...p.root.querySelectorAll('li')].map((l) => l.textContent), ['✓ a', 'b']);
  const segs = p.root.querySelectorAll('div > div > div[style*="width"]');
  assert.ok([...segs].some((s) => s.style.width === '75%'));
  assert.equal(p.root.querySelector('pre').children[0].style.background, 'rgba(63, 185, 80, 0.15)');
  assert.match(p.root.textContent, /\+2−0/);
});

test('a huge canvas compiles and renders', () => {
  const items = Array.from({ length: 3000 }, (_, i) => `<Text key={${i}}>row ${i} as text</Text>`).join('\n');
  const { root } = render(`<Stack>${items}</Stack>`);
  assert.equal(root.querySelectorAll('p').length, 3000);
});

test('actions: posted to the parent window of a framed page', async () => {
  const outer = new JSDOM('<!DOCTYPE html><iframe></iframe>', { runScripts: 'outside-only', url: 'http://localhost/' });
  const frame = outer.window.document.querySelector('iframe').contentWindow;
  frame.console.log = () => {};
  frame.eval(script);
  const received = new Promise((resolve) => outer.window.addEventListener('message', (e) => resolve(e.data)));
  const root = frame.document.createElement('div');
  frame.document.body.appendChild(root);
  frame.VorlexCanvasRuntime.compileAndMount('export default function R() { useCanvasAction()({ type: "open", id: 3 }); return null; }', root);
  assert.deepEqual(JSON.parse(JSON.stringify(await received)), { vorlexCanvasAction: { type: 'open', id: 3 } });
});

test('stored state inside the live page: handed in by the page, written back to it', async () => {
  const p = page({ fileName: 'r.canvas.tsx', state: {}, stored: { a: JSON.stringify('kept') } });
  const posted = [];
  // A framed page: the parent keeps the state.
  Object.defineProperty(p.win, 'parent', { value: { postMessage: (m, o) => posted.push([m, o]) } });
  p.win.localStorage.setItem('vorlex-canvas:r.canvas.tsx:b', JSON.stringify('elsewhere'));
  const src = `export default function R() {
      const [a, setA] = useCanvasState('a', 'dflt');
      const [b] = useCanvasState('b', 'dflt');
      window.__setA = setA;
      return <p>{a}|{b}</p>;
    }`;
  assert.equal(p.rt.compileAndMount(src, p.root).ok, true);
  assert.equal(p.root.textContent, 'kept|dflt');
  p.win.__setA('next');
  await tick();
  assert.equal(p.root.textContent, 'next|dflt');
  assert.equal(JSON.stringify(posted), JSON.stringify([[{ vorlexCanvasStore: { key: 'a', value: '"next"' } }, '*']]));
  assert.equal(p.win.localStorage.getItem('vorlex-canvas:r.canvas.tsx:a'), null);
});
