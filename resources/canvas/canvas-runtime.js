/* Vorlex canvas runtime: compiles a canvas's TSX in the page and renders it
   with a small hook-based renderer and the "ruvedo/vorori" components. */
(function (global) {
  'use strict';

  // ---- TSX to JS ---------------------------------------------------------

  // sucrase, bundled in front of this script at build time.
  function compiler() {
    var c = typeof VorlexCanvasSucrase !== 'undefined' ? VorlexCanvasSucrase : global.VorlexCanvasSucrase;
    if (!c || typeof c.transform !== 'function') throw new Error('The TypeScript compiler was not bundled.');
    return c;
  }

  function transform(src, transforms, extra) {
    var options = { transforms: transforms, production: true, disableESTransforms: true };
    for (var k in extra) options[k] = extra[k];
    return compiler().transform(String(src).replace(/^\uFEFF/, ''), options).code;
  }

  var JSX_OPTIONS = { jsxPragma: 'h', jsxFragmentPragma: 'Fragment' };

  // TypeScript syntax out, JSX kept as written.
  function stripTypes(src) {
    return transform(src, ['typescript', 'jsx'], { jsxRuntime: 'preserve' });
  }

  // JSX elements into h(...) calls.
  function transformJsx(src) {
    return transform(src, ['jsx'], JSX_OPTIONS);
  }

  // The whole canvas module as the body of a function of `require` and
  // `exports`: imports become require calls, the default export a member.
  function compileModule(src) {
    return transform(src, ['typescript', 'jsx', 'imports'], JSX_OPTIONS);
  }

  // ---- Renderer and hooks ------------------------------------------------

  var hooks = [];
  var cursor = 0;
  var effectQueue = [];
  var pending = false;
  var rootElement = null;
  var rootComponent = null;

  function Fragment(props) {
    return { $$h: true, type: Fragment, props: { children: props && props.children } };
  }

  function flatten(list, out) {
    for (var i = 0; i < list.length; i++) {
      var c = list[i];
      if (Array.isArray(c)) flatten(c, out);
      else if (c === null || c === undefined || c === false || c === true) continue;
      else out.push(c);
    }
    return out;
  }

  function h(type, props) {
    var children = flatten(Array.prototype.slice.call(arguments, 2), []);
    var p = {};
    if (props) for (var k in props) if (Object.prototype.hasOwnProperty.call(props, k)) p[k] = props[k];
    if ('class' in p) { if (!('className' in p)) p.className = p['class']; delete p['class']; }
    if (children.length) p.children = children.length === 1 ? children[0] : children;
    return { $$h: true, type: type, props: p };
  }

  function doc() { return global.document; }

  var SVG_TAGS = { svg: 1, path: 1, g: 1, text: 1, circle: 1, rect: 1, line: 1, polyline: 1, polygon: 1 };
  // SVG reads presentation attributes under hyphenated names only.
  var SVG_ATTRS = { fontSize: 'font-size', textAnchor: 'text-anchor', strokeWidth: 'stroke-width' };

  function applyProp(el, name, value, svg) {
    if (name === 'children' || name === 'key' || name === 'ref') return;
    if (name === 'className') { el.setAttribute('class', value == null ? '' : String(value)); return; }
    if (name === 'style') {
      if (typeof value === 'string') { el.setAttribute('style', value); return; }
      if (value && typeof value === 'object') {
        for (var k in value) {
          if (!Object.prototype.hasOwnProperty.call(value, k)) continue;
          var v = value[k];
          try { el.style[k] = v; } catch (e) { /* read-only member */ }
          if ((el.style[k] === '' || el.style[k] === undefined) && v != null)
            el.style.setProperty(k.replace(/[A-Z]/g, function (m) { return '-' + m.toLowerCase(); }), String(v));
        }
      }
      return;
    }
    if (name.slice(0, 2) === 'on' && typeof value === 'function') {
      el.addEventListener(name.slice(2).toLowerCase(), value);
      return;
    }
    if (value === false || value === null || value === undefined) return;
    if (svg && SVG_ATTRS[name]) name = SVG_ATTRS[name];
    el.setAttribute(name, value === true ? '' : String(value));
  }

  function build(node) {
    var d = doc();
    if (node === null || node === undefined || node === false || node === true) return d.createComment('');
    if (typeof node === 'number' || typeof node === 'string') return d.createTextNode(String(node));
    if (Array.isArray(node)) {
      var frag = d.createDocumentFragment();
      for (var i = 0; i < node.length; i++) frag.appendChild(build(node[i]));
      return frag;
    }
    if (typeof node !== 'object' || !node.$$h) return d.createTextNode(String(node));
    var props = node.props || {};
    if (node.type === Fragment) return build(props.children === undefined ? [] : props.children);
    if (typeof node.type === 'function') return build(node.type(props));
    var type = String(node.type);
    var svg = type === 'svg' || 'xmlns' in props || SVG_TAGS[type] === 1;
    var el = svg ? d.createElementNS('http://www.w3.org/2000/svg', type) : d.createElement(type);
    for (var name in props) if (Object.prototype.hasOwnProperty.call(props, name)) applyProp(el, name, props[name], svg);
    if (typeof props.ref === 'function') props.ref(el);
    else if (props.ref && typeof props.ref === 'object') props.ref.current = el;
    if (props.children !== undefined) {
      var kids = Array.isArray(props.children) ? props.children : [props.children];
      for (var j = 0; j < kids.length; j++) el.appendChild(build(kids[j]));
    }
    return el;
  }

  function mount(component, element) {
    cursor = 0;
    effectQueue = [];
    rootComponent = component;
    rootElement = element;
    var tree = typeof component === 'function' ? component({}) : component;
    var dom = build(tree);
    while (element.firstChild) element.removeChild(element.firstChild);
    element.appendChild(dom);
    var queue = effectQueue;
    effectQueue = [];
    for (var i = 0; i < queue.length; i++) {
      var slot = hooks[queue[i]];
      if (typeof slot.cleanup === 'function') slot.cleanup();
      var ret = slot.fn();
      slot.cleanup = typeof ret === 'function' ? ret : undefined;
    }
  }

  function scheduleRender() {
    if (pending) return;
    pending = true;
    Promise.resolve().then(function () {
      pending = false;
      if (rootElement) mount(rootComponent, rootElement);
    });
  }

  function depsChanged(slot, deps) {
    if (!slot || !deps || !slot.deps || slot.deps.length !== deps.length) return true;
    for (var i = 0; i < deps.length; i++) if (!Object.is(slot.deps[i], deps[i])) return true;
    return false;
  }

  function useState(init) {
    var i = cursor++;
    if (!hooks[i]) hooks[i] = { value: typeof init === 'function' ? init() : init };
    var slot = hooks[i];
    var set = function (next) {
      var value = typeof next === 'function' ? next(slot.value) : next;
      if (Object.is(value, slot.value)) return;
      slot.value = value;
      scheduleRender();
    };
    return [slot.value, set];
  }

  function useMemo(fn, deps) {
    var i = cursor++;
    var slot = hooks[i];
    if (!slot || !('memo' in slot) || depsChanged(slot, deps)) hooks[i] = slot = { memo: fn(), deps: deps };
    return slot.memo;
  }

  function useEffect(fn, deps) {
    var i = cursor++;
    var slot = hooks[i];
    var changed = !slot || !('fn' in slot) || depsChanged(slot, deps);
    hooks[i] = { fn: fn, deps: deps || [], cleanup: slot ? slot.cleanup : undefined };
    if (changed) effectQueue.push(i);
  }

  function useRef(init) {
    var i = cursor++;
    if (!hooks[i]) hooks[i] = { ref: { current: init } };
    return hooks[i].ref;
  }

  function pageConfig() { return (global.window || global).__ruvedoVorori || {}; }

  // ---- Tokens ------------------------------------------------------------

  function tokenSet(kind, t) {
    var set = {
      kind: kind,
      text: { primary: t[0], secondary: t[1], tertiary: t[2], quaternary: t[3], link: t[4], onAccent: '#fff' },
      bg: { editor: t[5], chrome: t[6], elevated: t[5] },
      fill: { primary: t[7], secondary: t[8], tertiary: t[9], quaternary: t[10] },
      stroke: { primary: t[11], secondary: t[12], tertiary: t[13], focused: t[4] },
      accent: { primary: t[4], control: t[4] },
      diff: { addedLine: t[14], removedLine: t[15] },
      palette: { foreground: t[0], editor: t[5], chrome: t[6] }
    };
    set.tokens = set;
    return set;
  }

  var darkTokens = tokenSet('dark', ['#f0f0f0', 'rgba(240,240,240,.74)', 'rgba(240,240,240,.6)',
    'rgba(240,240,240,.36)', '#4d9fff', '#181818', '#141414', 'rgba(240,240,240,.20)',
    'rgba(240,240,240,.14)', 'rgba(240,240,240,.08)', 'rgba(240,240,240,.06)', 'rgba(240,240,240,.20)',
    'rgba(240,240,240,.12)', 'rgba(240,240,240,.08)', 'rgba(63,185,80,.15)', 'rgba(248,81,73,.15)']);
  var lightTokens = tokenSet('light', ['#141414', 'rgba(20,20,20,.74)', 'rgba(20,20,20,.6)',
    'rgba(20,20,20,.36)', '#0b57d0', '#ffffff', '#f5f5f5', 'rgba(20,20,20,.12)', 'rgba(20,20,20,.08)',
    'rgba(20,20,20,.05)', 'rgba(20,20,20,.04)', 'rgba(20,20,20,.16)', 'rgba(20,20,20,.10)',
    'rgba(20,20,20,.07)', 'rgba(26,127,55,.12)', 'rgba(207,34,46,.12)']);
  darkTokens.light = lightTokens; darkTokens.dark = darkTokens;
  lightTokens.light = lightTokens; lightTokens.dark = darkTokens;

  function useHostTheme() {
    var kind = pageConfig().themeKind;
    if (!kind) {
      var w = global.window;
      kind = (w && w.matchMedia && w.matchMedia('(prefers-color-scheme: light)').matches) ? 'light' : 'dark';
    }
    return kind === 'light' ? lightTokens : darkTokens;
  }

  function storageKey(key) { return 'vorlex-canvas:' + (pageConfig().fileName || 'canvas') + ':' + key; }

  // Inside the live page the canvas has no storage of its own: the page
  // hands in what it stored before and keeps what it stores next.
  function pageStore() {
    var st = pageConfig().stored;
    return st && typeof st === 'object' ? st : null;
  }

  function readStored(key) {
    var st = pageStore();
    if (st) return Object.prototype.hasOwnProperty.call(st, key) ? st[key] : null;
    return global.localStorage ? global.localStorage.getItem(storageKey(key)) : null;
  }

  function writeStored(key, text) {
    var st = pageStore();
    if (!st) { global.localStorage.setItem(storageKey(key), text); return; }
    st[key] = text;
    var w = global.window;
    if (w && w.parent && w.parent !== w) w.parent.postMessage({ vorlexCanvasStore: { key: String(key), value: text } }, '*');
  }

  function useCanvasState(key, def) {
    var pair = useState(function () {
      try {
        var st = pageConfig().state;
        if (st && typeof st === 'object' && Object.prototype.hasOwnProperty.call(st, key)) return st[key];
        var stored = readStored(key);
        if (stored !== null && stored !== undefined) return JSON.parse(stored);
      } catch (e) { /* unreadable storage */ }
      return def;
    });
    var set = pair[1];
    return [pair[0], function (next) {
      // Against the latest value, so two updates in one batch both count.
      set(function (prev) {
        var v = typeof next === 'function' ? next(prev) : next;
        try { writeStored(key, JSON.stringify(v)); } catch (e) { /* full or denied */ }
        return v;
      });
    }];
  }

  function useCanvasAction() {
    return function (action) {
      if (!action || !action.type) return;
      var w = global.window;
      if (w && w.parent && w.parent !== w) {
        try { w.parent.postMessage({ vorlexCanvasAction: action }, '*'); } catch (e) { /* detached */ }
      }
      console.log('canvas action', action, JSON.stringify(action));
    };
  }

  function mergeStyle(base, override) {
    var out = {};
    var k;
    if (base) for (k in base) out[k] = base[k];
    if (override) for (k in override) out[k] = override[k];
    return out;
  }

  // ---- SDK components ----------------------------------------------------

  var TONES = { success: '#3fb950', danger: '#f85149', warning: '#d29922', info: '#4d9fff', neutral: '#8b949e' };
  var CATEGORY = ['#4d9fff', '#3fb950', '#d29922', '#f85149', '#a371f7'];
  function chartColour(i, tone) { return TONES[tone] || CATEGORY[i % CATEGORY.length]; }
  function kids(p) { return p.children; }
  function px(v) { return v + 'px'; }

  function Stack(p) {
    return h('div', { style: mergeStyle({ display: 'flex', flexDirection: 'column', gap: px(p.gap != null ? p.gap : 12) }, p.style) }, kids(p));
  }
  var ALIGN = { start: 'flex-start', center: 'center', end: 'flex-end', stretch: 'stretch' };
  var JUSTIFY = { start: 'flex-start', center: 'center', end: 'flex-end', 'space-between': 'space-between' };
  function Row(p) {
    return h('div', { style: mergeStyle({ display: 'flex', flexDirection: 'row', gap: px(p.gap != null ? p.gap : 8),
      alignItems: ALIGN[p.align] || 'center', justifyContent: JUSTIFY[p.justify] || 'flex-start',
      flexWrap: p.wrap ? 'wrap' : 'nowrap' }, p.style) }, kids(p));
  }
  function Grid(p) {
    var cols = typeof p.columns === 'number' ? 'repeat(' + p.columns + ', minmax(0,1fr))'
      : (typeof p.columns === 'string' ? p.columns : '1fr');
    return h('div', { style: mergeStyle({ display: 'grid', gridTemplateColumns: cols, gap: px(p.gap != null ? p.gap : 12),
      alignItems: p.align || 'stretch' }, p.style) }, kids(p));
  }
  function Spacer(p) {
    return h('div', { style: { height: px(p.height != null ? p.height : 12), width: px(p.width != null ? p.width : 12) } });
  }
  function Divider(p) {
    var t = useHostTheme();
    return h('div', { style: mergeStyle({ height: '1px', background: t.stroke.secondary, margin: '8px 0' }, p.style) });
  }
  function heading(tag, size, line, margin) {
    return function (p) {
      return h(tag, { style: mergeStyle({ fontSize: px(size), lineHeight: px(line), fontWeight: 590, margin: margin }, p.style) }, kids(p));
    };
  }
  var H1 = heading('h1', 24, 30, '0 0 8px');
  var H2 = heading('h2', 18, 24, '16px 0 8px');
  var H3 = heading('h3', 16, 22, '12px 0 6px');
  function Text(p) {
    var t = useHostTheme();
    return h('p', { style: mergeStyle({ margin: '0 0 8px', lineHeight: '20px', fontSize: p.size === 'small' ? '12px' : '14px',
      fontWeight: p.weight === 'semibold' ? 590 : 400, color: p.tone === 'secondary' ? t.text.secondary : t.text.primary }, p.style) }, kids(p));
  }
  function Code(p) {
    var t = useHostTheme();
    return h('code', { style: mergeStyle({ fontFamily: 'ui-monospace, Consolas, monospace', fontSize: '12px',
      background: t.fill.tertiary, padding: '1px 4px', borderRadius: '4px' }, p.style) }, kids(p));
  }
  function Link(p) {
    var t = useHostTheme();
    return h('a', { href: p.href || '#', style: mergeStyle({ color: t.text.link, textDecoration: 'none' }, p.style) }, kids(p));
  }
  function Card(p) {
    var t = useHostTheme();
    return h('div', { style: mergeStyle({ background: t.bg.elevated, border: '1px solid ' + t.stroke.secondary,
      borderRadius: '8px', overflow: 'hidden' }, p.style) }, kids(p));
  }
  function CardHeader(p) {
    return h('div', { style: mergeStyle({ padding: '12px 14px 0', fontWeight: 590, display: 'flex',
      justifyContent: 'space-between', alignItems: 'center' }, p.style) }, kids(p), p.trailing);
  }
  function CardBody(p) {
    return h('div', { style: mergeStyle({ padding: p.padding === 0 ? '0' : '12px 14px 14px' }, p.style) }, kids(p));
  }
  function Button(p) {
    var t = useHostTheme();
    var primary = p.variant === 'primary';
    return h('button', { type: 'button', disabled: !!p.disabled, onClick: p.onClick, style: mergeStyle({
      border: '1px solid ' + (primary ? t.accent.primary : t.stroke.secondary),
      background: primary ? t.accent.primary : 'transparent', color: primary ? t.text.onAccent : t.text.primary,
      borderRadius: '6px', padding: '6px 12px', fontSize: '13px', cursor: p.disabled ? 'not-allowed' : 'pointer' }, p.style) }, kids(p));
  }
  function IconButton(p) { return Button(mergeStyle(p, { variant: 'ghost' })); }
  function Pill(p) {
    var t = useHostTheme();
    return h('span', { style: mergeStyle({ display: 'inline-block', padding: '2px 8px', borderRadius: '4px', fontSize: '12px',
      border: '1px solid ' + t.stroke.secondary, color: TONES[p.tone] || t.text.secondary }, p.style) }, kids(p));
  }
  function Callout(p) {
    var t = useHostTheme();
    return h('div', { style: mergeStyle({ borderLeft: '3px solid ' + (TONES[p.tone] || t.accent.primary), padding: '8px 12px',
      background: t.fill.tertiary, margin: '8px 0' }, p.style) }, kids(p));
  }
  function Stat(p) {
    var t = useHostTheme();
    return h('div', { style: mergeStyle({ minWidth: '120px', padding: '10px 12px', border: '1px solid ' + t.stroke.secondary,
      borderRadius: '6px' }, p.style) },
      h('div', { style: { fontSize: '18px', fontWeight: 590 } }, p.value),
      h('div', { style: { fontSize: '12px', color: t.text.secondary } }, p.label), kids(p));
  }
  function Table(p) {
    var t = useHostTheme();
    var headers = p.headers || (p.columns || []).map(function (c) { return c.header || c.label || c.id; });
    var rows = p.rows || [];
    var th = { textAlign: 'left', padding: '6px 8px', borderBottom: '1px solid ' + t.stroke.secondary, color: t.text.secondary };
    var td = { padding: '6px 8px', borderBottom: '1px solid ' + t.stroke.tertiary };
    return h('table', { style: mergeStyle({ borderCollapse: 'collapse', width: '100%', fontSize: '13px' }, p.style) },
      h('thead', null, h('tr', null, headers.map(function (x) { return h('th', { style: th }, x); }))),
      h('tbody', null, rows.map(function (r) {
        var cells = Array.isArray(r) ? r : headers.map(function (_, i) { return r[i]; });
        return h('tr', null, cells.map(function (c) { return h('td', { style: td }, c); }));
      })));
  }

  var PAD_L = 36, PAD_R = 12, PAD_T = 12, PAD_B = 28, VIEW_W = 560;

  function BarChart(p) {
    var t = useHostTheme();
    var height = p.height || 180;
    var innerW = VIEW_W - PAD_L - PAD_R;
    var innerH = height - PAD_T - PAD_B;
    var cats = p.categories || [];
    var series = p.series || (p.data ? [{ name: 'series', data: p.data }] : []);
    var max = 0;
    series.forEach(function (s) { (s.data || []).forEach(function (v) { if (v > max) max = v; }); });
    if (!(max > 0)) max = 1;
    var group = innerW / Math.max(cats.length, 1);
    var barW = Math.max(4, group / (series.length + 0.5) - 2);
    var nodes = [];
    cats.forEach(function (c, ci) {
      series.forEach(function (s, si) {
        var v = (s.data || [])[ci] || 0;
        var bh = innerH * v / max;
        nodes.push(h('rect', { x: PAD_L + ci * group + si * (barW + 2) + 4, y: PAD_T + innerH - bh,
          width: Math.max(0, barW), height: Math.max(0, bh), fill: chartColour(si, s.tone) }));
      });
      nodes.push(h('text', { x: PAD_L + ci * group + group / 2, y: height - 8, fill: t.text.tertiary, fontSize: 10,
        textAnchor: 'middle' }, c));
    });
    if (p.xLabel) nodes.push(h('text', { x: 280, y: height - 1, textAnchor: 'middle', fill: t.text.secondary, fontSize: 10 }, p.xLabel));
    if (p.yLabel) nodes.push(h('text', { x: 10, y: 12, fill: t.text.secondary, fontSize: 10 }, p.yLabel));
    return h('svg', { width: '100%', viewBox: '0 0 ' + VIEW_W + ' ' + height, style: p.style }, nodes);
  }

  function LineChart(p) {
    var height = p.height || 180;
    var innerW = VIEW_W - PAD_L - PAD_R;
    var innerH = height - PAD_T - PAD_B;
    var cats = p.categories || [];
    var series = p.series || [];
    var min = 0, max = 0;
    series.forEach(function (s) { (s.data || []).forEach(function (v) { if (v < min) min = v; if (v > max) max = v; }); });
    if (max === min) max = min + 1;
    var lines = series.map(function (s, si) {
      var pts = (s.data || []).map(function (v, i) {
        var x = PAD_L + innerW * i / Math.max(cats.length - 1, 1);
        var y = PAD_T + innerH - (v - min) / (max - min) * innerH;
        return x + ',' + y;
      }).join(' ');
      return h('polyline', { fill: 'none', stroke: chartColour(si, s.tone), strokeWidth: 2, points: pts });
    });
    return h('svg', { width: '100%', viewBox: '0 0 ' + VIEW_W + ' ' + height, style: p.style }, lines);
  }

  function PieChart(p) {
    var data = p.data || [];
    var total = data.reduce(function (a, d) { return a + (d.value || 0); }, 0) || 1;
    var r = 54, cx = 70, cy = 70;
    var angle = -Math.PI / 2;
    var slices = data.map(function (d, i) {
      var span = (d.value || 0) / total * 2 * Math.PI;
      var a0 = angle, a1 = angle + span;
      angle = a1;
      var path = 'M ' + cx + ' ' + cy + ' L ' + (cx + r * Math.cos(a0)) + ' ' + (cy + r * Math.sin(a0))
        + ' A ' + r + ' ' + r + ' 0 ' + (span > Math.PI ? 1 : 0) + ' 1 ' + (cx + r * Math.cos(a1)) + ' '
        + (cy + r * Math.sin(a1)) + ' Z';
      return h('path', { d: path, fill: chartColour(i, d.tone) });
    });
    return h('svg', { width: 140, height: 140, viewBox: '0 0 140 140', style: p.style }, slices);
  }

  function field(t) {
    return { background: t.bg.editor, color: t.text.primary, border: '1px solid ' + t.stroke.secondary, borderRadius: '6px' };
  }
  function TextInput(p) {
    var t = useHostTheme();
    return h('input', { value: p.value, placeholder: p.placeholder,
      onInput: function (e) { if (p.onChange) p.onChange(e.target.value); },
      style: mergeStyle(mergeStyle(field(t), { padding: '6px 8px' }), p.style) });
  }
  function TextArea(p) {
    var t = useHostTheme();
    return h('textarea', { value: p.value, onInput: function (e) { if (p.onChange) p.onChange(e.target.value); },
      style: mergeStyle(mergeStyle(field(t), { width: '100%', minHeight: '80px', padding: '8px' }), p.style) });
  }
  function Checkbox(p) {
    return h('label', { style: mergeStyle({ display: 'inline-flex', gap: '6px', alignItems: 'center' }, p.style) },
      h('input', { type: 'checkbox', checked: !!p.checked,
        onChange: function (e) { if (p.onChange) p.onChange(e.target.checked); } }),
      p.label !== undefined ? p.label : kids(p));
  }
  var Toggle = Checkbox;
  function Select(p) {
    return h('select', { value: p.value, onChange: function (e) { if (p.onChange) p.onChange(e.target.value); }, style: p.style },
      (p.options || []).map(function (o) {
        var isObj = o && typeof o === 'object';
        var value = isObj ? o.value : o;
        var label = isObj ? (o.label !== undefined ? o.label : o.value) : o;
        return h('option', { value: value, selected: p.value !== undefined && value === p.value }, label);
      }));
  }
  function CollapsibleSection(p) {
    var st = useState(p.defaultOpen !== false);
    return h('div', { style: p.style },
      h(Button, { onClick: function () { st[1](!st[0]); } }, p.title || p.header || 'Section'),
      st[0] ? kids(p) : null);
  }
  function Swatch(p) {
    return h('span', { style: mergeStyle({ display: 'inline-block', width: '10px', height: '10px', borderRadius: '2px',
      marginRight: '6px', background: p.color || TONES[p.tone] || '#4d9fff' }, p.style) });
  }
  function TodoList(p) {
    return h('ul', { style: mergeStyle({ paddingLeft: '18px' }, p.style) }, (p.items || []).map(function (it) {
      return h('li', null, (it.status === 'completed' ? '✓ ' : '') + (it.content || it.title || ''));
    }));
  }
  function TodoListCard(p) {
    return h(Card, { style: p.style }, h(CardHeader, null, p.title || 'Todos'), h(CardBody, null, h(TodoList, p)));
  }
  function UsageBar(p) {
    var segs = p.segments || [];
    var total = segs.reduce(function (a, s) { return a + (s.value || 0); }, 0) || 1;
    return h('div', { style: mergeStyle({ display: 'flex', height: '8px', borderRadius: '4px', overflow: 'hidden' }, p.style) },
      segs.map(function (s, i) {
        return h('div', { style: { width: ((s.value || 0) / total * 100) + '%', background: s.color || chartColour(i, s.tone) } });
      }));
  }
  function DiffView(p) {
    var t = useHostTheme();
    return h('pre', { style: mergeStyle({ fontFamily: 'ui-monospace, Consolas, monospace', fontSize: '12px', margin: 0 }, p.style) },
      (p.lines || []).map(function (l) {
        var bg = l.type === 'add' ? t.diff.addedLine : (l.type === 'remove' ? t.diff.removedLine : 'transparent');
        return h('div', { style: { background: bg } }, (l && typeof l === 'object') ? l.text : l);
      }));
  }
  function DiffStats(p) {
    return h(Row, { gap: 8, style: p.style }, h(Text, { size: 'small' }, '+' + (p.additions || 0)),
      h(Text, { size: 'small' }, '\u2212' + (p.deletions || 0)));
  }
  function computeDAGLayout(nodes) { return { nodes: nodes || [], edges: [] }; }

  var sdk = {
    h: h, Fragment: Fragment, useState: useState, useMemo: useMemo, useEffect: useEffect, useRef: useRef,
    useHostTheme: useHostTheme, useCanvasState: useCanvasState, useCanvasAction: useCanvasAction, mergeStyle: mergeStyle,
    Stack: Stack, Row: Row, Grid: Grid, Spacer: Spacer, Divider: Divider, H1: H1, H2: H2, H3: H3, Text: Text, Code: Code,
    Link: Link, Card: Card, CardHeader: CardHeader, CardBody: CardBody, Button: Button, Pill: Pill, Callout: Callout,
    Stat: Stat, Table: Table, BarChart: BarChart, LineChart: LineChart, PieChart: PieChart, TextInput: TextInput,
    TextArea: TextArea, Checkbox: Checkbox, Toggle: Toggle, Select: Select, IconButton: IconButton,
    CollapsibleSection: CollapsibleSection, Swatch: Swatch, TodoList: TodoList, TodoListCard: TodoListCard,
    UsageBar: UsageBar, DiffView: DiffView, DiffStats: DiffStats, computeDAGLayout: computeDAGLayout,
    canvasTokens: darkTokens, canvasTokensLight: lightTokens, canvasPaletteDark: darkTokens.palette,
    canvasPaletteLight: lightTokens.palette, categoryPaletteDark: CATEGORY, categoryPaletteLight: CATEGORY,
    colorPalette: CATEGORY, usageColorSequence: CATEGORY
  };

  var React = { createElement: h, Fragment: Fragment, useState: useState, useMemo: useMemo, useEffect: useEffect, useRef: useRef };

  function showError(target, title, message, extra) {
    var pre = doc().createElement('pre');
    pre.setAttribute('style', 'color:#f85149;padding:16px;white-space:pre-wrap');
    pre.textContent = title + '\n' + message + (extra !== undefined ? '\n\n' + extra : '');
    while (target.firstChild) target.removeChild(target.firstChild);
    target.appendChild(pre);
  }

  // Only the SDK (and React, its hook subset) can be imported.
  function moduleRequire(name) {
    if (name === 'ruvedo/vorori') return sdk;
    if (name === 'react') return React;
    var e = new Error("Cannot import '" + name + "': a canvas can import only from ruvedo/vorori.");
    e.vorlexImport = true;
    throw e;
  }

  function compileAndMount(source, target) {
    var compiled;
    try {
      compiled = compileModule(source);
    } catch (e) {
      showError(target, 'Canvas compile error:', String(e && e.message || e), String(source).slice(0, 4000));
      return { ok: false, error: String(e) };
    }
    var names = Object.keys(sdk);
    var body = compiled + '\nreturn (exports.default !== undefined ? exports.default : '
      + '(typeof Canvas !== "undefined" ? Canvas : (typeof App !== "undefined" ? App : null)));';
    var fn;
    try {
      fn = Function.apply(null, names.concat(['React', 'require', 'exports', body]));
    } catch (e) {
      showError(target, 'Canvas compile error:', String(e && e.message || e), compiled.slice(0, 4000));
      return { ok: false, error: String(e) };
    }
    var component;
    try {
      component = fn.apply(null, names.map(function (n) { return sdk[n]; }).concat([React, moduleRequire, {}]));
    } catch (e) {
      showError(target, e && e.vorlexImport ? 'Canvas compile error:' : 'Canvas runtime error:', String(e && e.message || e));
      return { ok: false, error: String(e) };
    }
    if (!component) {
      while (target.firstChild) target.removeChild(target.firstChild);
      var para = doc().createElement('p');
      para.setAttribute('style', 'padding:16px');
      para.textContent = 'No default export found in this canvas.';
      target.appendChild(para);
      return { ok: false, error: 'no_default_export' };
    }
    hooks = [];
    mount(component, target);
    return { ok: true };
  }

  var runtime = { h: h, sdk: sdk, compileAndMount: compileAndMount, transformJsx: transformJsx, stripTypes: stripTypes };
  (global.window || global).VorlexCanvasRuntime = runtime;
})(typeof window !== 'undefined' ? window : globalThis);
