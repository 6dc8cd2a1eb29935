#!/usr/bin/env python3
"""Groups the test files of each test program into units of a few files and
writes cmake/VorlexTestUnits.cmake.

A file joins a unit only when no file before it in the unit keeps a name to
itself (unnamed namespace, static, a macro) that it also names, or holds a
using-directive it does not hold too, and no file of the unit declares the
same metatype. So a file with a using-directive is the last of its unit, or
followed only by files with the same directives. Files with definitions of
their own compile alone. Of several groupings, the one with the fewest
compile jobs is kept. tst_unitybatches reads the same names from the built
units; run this again after it names a file that lends a name, or after
adding a test file (which compiles alone until then).
"""
import pathlib
import random
import re
import sys

UNIT_SIZE = 4
ROOT = pathlib.Path(__file__).resolve().parent.parent


def ident_start(c):
    return c.isalpha() or c == '_'


def ident_part(c):
    return c.isalnum() or c == '_'


def after_number(text, i):
    start = i
    while start > 0 and ident_part(text[start - 1]):
        start -= 1
    return start < i and text[start].isdigit()


DEFINE = re.compile(r'^\s*#\s*define\s+(\w+)', re.M)
RAW_START = re.compile(r'(?:u8|u|U|L)?R"([^(\s]{0,16})\(')


def code_only(text, macros):
    """The code without comments, literals and preprocessor lines (as in tst_unitybatches)."""
    macros.update(DEFINE.findall(text))
    out = []
    n = len(text)
    line_start = True
    i = 0
    while i < n:
        c = text[i]
        if line_start and c == '#':
            while i < n and not (text[i] == '\n' and text[i - 1] != '\\'):
                i += 1
            continue
        if c == '\n':
            line_start = True
        elif not c.isspace():
            line_start = False
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            i = n if end < 0 else end + 2
            out.append(' ')
            continue
        after_name = i > 0 and ident_part(text[i - 1])
        if not after_name:
            raw = RAW_START.match(text, i, min(n, i + 24))
            if raw:
                close = ')' + raw.group(1) + '"'
                end = text.find(close, raw.end())
                i = n if end < 0 else end + len(close)
                out.append('""')
                continue
        if c == '"' or (c == "'" and not after_number(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        i += 1
    return ''.join(out)


TOKEN = re.compile(r'\s+|([A-Za-z_]\w*)|(::|->)|(.)', re.S)


def tokens_of(code):
    tokens = []
    for m in TOKEN.finditer(code):
        t = m.group(1) or m.group(2) or m.group(3)
        if t:
            tokens.append(t)
    return tokens


def is_name(token):
    return bool(token) and ident_start(token[0])


NOT_NAMES = {'const', 'constexpr', 'static', 'inline', 'auto', 'int', 'bool', 'void', 'char', 'double', 'float',
             'long', 'unsigned', 'signed', 'short', 'operator', 'noexcept', 'override', 'decltype', 'return',
             'extern', 'thread_local'}
STOPS = {'(', '=', '{', '[', ',', ';'}


def declared_name(statement):
    def at(k):
        return statement[k] if 0 <= k < len(statement) else ''
    if at(0) == 'template':
        depth = 0
        j = 1
        while j < len(statement):
            if statement[j] == '<':
                depth += 1
            elif statement[j] == '>':
                depth -= 1
                if depth == 0:
                    break
            j += 1
        statement = statement[j + 1:]
    if not statement:
        return ''
    if statement[0] in ('struct', 'class', 'enum', 'union'):
        j = 1
        if at(j) in ('class', 'struct'):
            j += 1
        return at(j) if is_name(at(j)) else ''
    if statement[0] == 'using':
        return at(1) if at(2) == '=' else ''
    depth = 0
    for j, token in enumerate(statement):
        if token == '<':
            depth += 1
        elif token == '>':
            depth = max(0, depth - 1)
        elif depth == 0 and token in STOPS:
            before = at(j - 1)
            if j > 0 and is_name(before) and before not in NOT_NAMES and at(j - 2) not in ('operator', '::'):
                return before
            return ''
    return ''


METATYPE = re.compile(r'\bQ_DECLARE_METATYPE\s*\(([^;\n]*)\)\s*;?')


def names_of(text, header=False):
    """(own names, directives, used names, metatypes) of one source file; of a
    header, its own names are all it declares outside a named namespace."""
    macros = set()
    tokens = tokens_of(code_only(text, macros))
    own = set(macros)
    directives = []
    used = set()
    for k, token in enumerate(tokens):
        before = tokens[k - 1] if k > 0 else ''
        if is_name(token) and before not in ('.', '->', '::'):
            used.add(token)
    scopes = []
    statement = []

    def at_namespace_scope():
        return 'b' not in scopes

    def declare(words):
        if words[:2] == ['using', 'namespace']:
            directives.append(' '.join(words[:-1]))
            return
        local = 'a' in scopes or 'static' in words[:3] or (header and 'n' not in scopes)
        if not local or (words and words[0] == 'extern'):
            return
        name = declared_name(words)
        if name:
            own.add(name)

    k = 0
    while k < len(tokens):
        token = tokens[k]
        if token == 'namespace' and at_namespace_scope():
            j = k + 1
            named = False
            while j < len(tokens) and tokens[j] not in ('{', ';', '='):
                named = True
                j += 1
            if j < len(tokens) and tokens[j] == '{':
                scopes.append('n' if named else 'a')
                statement = []
                k = j + 1
                continue
        if token == '{':
            if at_namespace_scope():
                declare(statement + [token])
                statement = []
            scopes.append('b')
        elif token == '}':
            if scopes:
                scopes.pop()
            if at_namespace_scope():
                statement = []
        elif at_namespace_scope():
            if token == ';':
                declare(statement + [token])
                statement = []
            else:
                statement.append(token)
        k += 1
    metatypes = {re.sub(r'\s+', '', m) for m in METATYPE.findall(code_only_keep_macros(text))}
    return own, directives, used, metatypes


def code_only_keep_macros(text):
    # Q_DECLARE_METATYPE sits on a code line; strip comments only.
    return re.sub(r'//[^\n]*|/\*.*?\*/', ' ', text, flags=re.S)


ADD_TEST = re.compile(r'vorlex_add_test\(\s*(\w+)\s+SOURCES\s+(.*?)\s*(?:\bLIBS\b|\bWIDGETS\b|\))', re.S)
DEFINITIONS = re.compile(r'vorlex_test_definitions\(\s*(\w+)')
# vorlex_test_definitions(${t} ...) in a foreach over the tests.
LOOPED_DEFINITIONS = re.compile(r'foreach\(\s*(\w+)\s+([^)]*)\)\s*vorlex_test_definitions\(\s*\$\{\1\}')


def programs():
    """{program: [test file names in the order CMake adds them]} of every test folder."""
    result = {}
    for lists in sorted((ROOT / 'tests').rglob('CMakeLists.txt')):
        text = lists.read_text()
        alone = set(DEFINITIONS.findall(text))
        for _, names in LOOPED_DEFINITIONS.findall(text):
            alone.update(names.split())
        folder = lists.parent.relative_to(ROOT)
        files = []
        for name, sources in ADD_TEST.findall(text):
            if name in alone:
                continue
            for source in sources.split():
                if re.fullmatch(r'tst_\w+\.cpp', source):
                    files.append(source)
        if files:
            result[str(folder)] = files
    return result


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def test_headers(path, seen=None):
    """The headers of tests/ a file includes, also through others."""
    seen = set() if seen is None else seen
    for name in INCLUDE.findall(path.read_text()):
        for candidate in (path.parent / name, ROOT / name):
            candidate = candidate.resolve()
            if candidate.is_file() and candidate.suffix == '.h' and (ROOT / 'tests') in candidate.parents:
                if candidate not in seen:
                    seen.add(candidate)
                    test_headers(candidate, seen)
                break
    return seen


HEADER_NAMES = {}


def header_names(header):
    if header not in HEADER_NAMES:
        HEADER_NAMES[header] = names_of(header.read_text(), header=True)[0]
    return HEADER_NAMES[header]


def lends(first, later):
    """Whether a file `later` after `first` in a unit would see a name of first's it names too."""
    own, directives, _, metatypes = first[0]
    _, later_directives, used, later_metatypes = later[0]
    if own & used or metatypes & later_metatypes:
        return True
    if set(directives) - set(later_directives):
        return True
    # A header of the tests that only the first file includes, or that the
    # later one includes first, under the first one's directives.
    if directives and later[1] - first[1]:
        return True
    return any(header_names(h) & used for h in first[1] - later[1])


def fits(unit, infos):
    """Whether no file of a unit (in CMake's order) lends a name to one after it."""
    return all(not lends(infos[unit[i]], infos[unit[j]]) for i in range(len(unit)) for j in range(i + 1, len(unit)))


def grouping(order, files, infos):
    """Each file in `order` joins the first unit with room it fits in."""
    place = {f: k for k, f in enumerate(files)}
    units = []
    for f in order:
        for k, unit in enumerate(units):
            if len(unit) >= UNIT_SIZE:
                continue
            candidate = sorted(unit + [f], key=place.get)
            if fits(candidate, infos):
                units[k] = candidate
                break
        else:
            units.append([f])
    return units


def units_of(folder, files):
    infos = {}
    for f in files:
        path = ROOT / folder / f
        infos[f] = (names_of(path.read_text()), test_headers(path))
    # CMake's order, then the files with using-directives last, then a few
    # shuffles (seeded, so the list only changes with the sources).
    orders = [list(files), sorted(files, key=lambda f: bool(infos[f][0][1]))]
    shuffled = random.Random(folder)
    for _ in range(200):
        order = list(files)
        shuffled.shuffle(order)
        orders.append(order)
    best = min((grouping(order, files, infos) for order in orders), key=len)
    place = {f: k for k, f in enumerate(files)}
    return sorted((u for u in best if len(u) > 1), key=lambda u: place[u[0]])


def main():
    lines = ['# Written by scripts/test-units.py: the units of several test files each',
             '# test program compiles (VORLEX_TEST_UNITY_BUILD). A file not named here',
             '# compiles alone.']
    grouped = total = 0
    for folder, files in sorted(programs().items()):
        program = folder.replace('/', '_')
        total += len(files)
        for n, unit in enumerate(units_of(folder, files), 1):
            grouped += len(unit)
            lines.append('vorlex_test_unit(%s %d %s)' % (program, n, ' '.join(unit)))
    (ROOT / 'cmake' / 'VorlexTestUnits.cmake').write_text('\n'.join(lines) + '\n')
    print('%d of %d test files in units' % (grouped, total), file=sys.stderr)


if __name__ == '__main__':
    main()
