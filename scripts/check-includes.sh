#!/usr/bin/env bash
# Fails when a project source includes by a relative path ("../x.h", "./x.h"), or when a project header does
# not compile on its own against its floor's include root (the view its target has: its own folder and the
# floors and families it may use). Test-support headers compile with their folder's test flags. It also
# makes sure the walls stand: a family that could include an undeclared family or the dispatch fails it.
#
#   scripts/check-includes.sh [BUILD]     # default build-includes (configured here, not built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-includes}

relative=$(git grep -nE '^\s*#\s*include\s*"\.{1,2}/' -- '*.cpp' '*.h' '*.c' || true)
if [ -n "$relative" ]; then
  echo "includes: relative paths (include by the path from src/ instead):" >&2
  echo "$relative" >&2
  exit 1
fi

# Configured every time (no build): the include roots and compile commands follow the tree.
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }

python3 - "$build" <<'EOF'
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build = os.path.abspath(sys.argv[1])
top = os.getcwd()
commands = json.load(open(os.path.join(build, "compile_commands.json")))
files = subprocess.run(["git", "ls-files", "*.h"], capture_output=True, text=True, check=True).stdout.split()
TEST_SUPPORT = re.compile(r"test[^/]*\.h$|_fixtures\.h$|/testdata/|^tests/")

# One compile command per folder and kind: a library source's, and a test program's.
lib, test = {}, {}
for c in commands:
    src = os.path.relpath(c["file"], top)
    if src.startswith("..") or not src.endswith(".cpp"):
        continue
    args = c.get("arguments") or shlex.split(c["command"])
    folder = os.path.dirname(src)
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", c.get("output", "") + " " + " ".join(args))
    name = target.group(1) if target else ""
    if name.startswith("test_"):
        test.setdefault(folder, args)
    elif not name.startswith(("fuzz", "bench_", "lightbox_shared")) and not src.endswith(("_test.cpp", "_fuzz.cpp")):
        lib.setdefault(folder, args)

def flags(args):
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a.endswith(".cpp") or a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return [args[0]] + out

def command_for(header):
    folder = os.path.dirname(header)
    if TEST_SUPPORT.search(header):
        for f in (folder, os.path.dirname(folder)):
            if f in test:
                return flags(test[f])
        return None
    if folder.startswith("include/"):
        folder = "src/api"
    if folder in lib:
        return flags(lib[folder])
    # The headers shared by every reader family see what any family sees, less the families.
    if folder == "src/formats":
        some = next((f for f in lib if f.startswith("src/formats/")), None)
        if some is None:
            return None
        own = os.path.join(build, "floors", "lb_fmt_" + os.path.basename(some))
        return [a.replace(own, os.path.join(build, "floors", "lb_formats")) for a in flags(lib[some])]
    return None

def check(header):
    cmd = command_for(header)
    if cmd is None:
        return header, "no compile command of its folder to borrow", None
    r = subprocess.run(cmd + ["-fsyntax-only", "-Wno-pragma-once-outside-header", "-x", "c++", header], cwd=top, capture_output=True, text=True)
    return header, None, (r.stderr if r.returncode else None)

# The walls themselves: a family must not see an undeclared family nor the dispatch above it.
def must_fail(folder, include):
    if folder not in lib:
        return f"no compile command of {folder} to try the wall with"
    r = subprocess.run(flags(lib[folder]) + ["-fsyntax-only", "-x", "c++", "-"], cwd=top, capture_output=True,
                       text=True, input=f'#include "{include}"\n')
    return None if r.returncode else f"{folder} can include {include}: the include roots do not wall it off"

failures, unchecked = [], []
for folder, include in (("src/formats/tga", "formats/gif/gif_reader.h"), ("src/formats/tga", "io/detect.h"),
                        ("src/formats/jpeg", "formats/tiff/tiff_reader.h"),
                        ("src/streams", "formats/tga/tga_reader.h")):
    wall = must_fail(folder, include)
    if wall:
        failures.append(wall)
with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for header, skipped, error in pool.map(check, files):
        if skipped:
            unchecked.append(f"{header}: {skipped}")
        elif error:
            failures.append(f"{header}:\n{error}")
for u in unchecked:
    print(f"includes: unchecked {u}", file=sys.stderr)
for f in failures:
    print(f"includes: {f}", file=sys.stderr)
if failures:
    print(f"includes: {len(failures)} problems (headers that do not compile alone, walls that are down)",
          file=sys.stderr)
    sys.exit(1)
print(f"includes: {len(files) - len(unchecked)} headers compile on their own against their floor; walls stand")
EOF
