#!/usr/bin/env python3
"""Each test folder builds into one program, so two of its test files that
define a class or inline function of the same name outside an anonymous
namespace would silently share one definition. Lists every such name."""
import os
import re
import subprocess
import sys
from collections import defaultdict

build, source = os.path.abspath(sys.argv[1]), sys.argv[2]

# Names that headers declare are shared on purpose.
declared = set()
for top in ("core", "ui", "app", "tests"):
    for folder, _, files in os.walk(os.path.join(source, top)):
        if "node_modules" in folder:
            continue
        for f in files:
            if f.endswith(".h"):
                with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as h:
                    declared.update(re.findall(r"\b(?:class|struct|union|enum|namespace)\s+(\w+)", h.read()))
                    h.seek(0)
                    declared.update(re.findall(r"\b(\w+)\s*[({=;]", h.read()))

def outermost(demangled):
    name = demangled
    for prefix in ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ", "guard variable for "):
        if name.startswith(prefix):
            name = name[len(prefix):]
    # Template arguments out, innermost first, then the parameter list.
    while True:
        stripped = re.sub(r"<[^<>]*>", "", name)
        if stripped == name:
            break
        name = stripped
    name = name.split("(")[0].strip()
    name = name.split(" ")[-1]
    return name.split("::")[0]

# Only the objects the build makes now: a folder keeps those of files since
# moved into a unit, which the program no longer links.
built = None
commands = os.path.join(build, "compile_commands.json")
if os.path.exists(commands):
    import json
    import shlex
    built = set()
    with open(commands, encoding="utf-8") as f:
        for entry in json.load(f):
            args = shlex.split(entry["command"])
            if "-o" in args:
                built.add(os.path.normpath(os.path.join(entry["directory"], args[args.index("-o") + 1])))

problems = []
programs = 0
for folder, dirs, files in os.walk(build):
    base = os.path.basename(folder)
    if not (base.startswith("tests_") and base.endswith(".dir")):
        continue
    objects = [os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".o")]
    if built is not None:
        objects = [o for o in objects if os.path.normpath(o) in built]
    if not objects:
        continue
    programs += 1
    where = defaultdict(set)
    # One nm for the whole program; each line starts with its object's path.
    out = subprocess.run(["nm", "--defined-only", "-P", "-A"] + objects, capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        path, _, rest = line.partition(": ")
        parts = rest.split()
        if len(parts) >= 2 and parts[1] in ("T", "W", "V", "u", "D", "B", "R"):
            where[parts[0]].add(os.path.relpath(path, folder))
    shared = [s for s, objs in where.items() if len(objs) > 1]
    if not shared:
        continue
    names = subprocess.run(["c++filt"], input="\n".join(shared), capture_output=True, text=True, check=True).stdout.splitlines()
    for mangled, demangled in zip(shared, names):
        owner = outermost(demangled)
        if not owner or "." in mangled or owner in declared or owner.startswith(("Q", "q", "std", "__", "_", "operator")):
            continue
        problems.append("%s: %s in %s" % (base[:-4], demangled, ", ".join(sorted(where[mangled]))))

if programs == 0:
    print("no test programs under " + build)
    sys.exit(1)
for p in problems:
    print(p)
print("%d test programs, %d names defined by two of their files" % (programs, len(problems)))
sys.exit(1 if problems else 0)
