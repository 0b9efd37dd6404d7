#!/usr/bin/env python3
"""Runs clang-tidy (.clang-tidy) in parallel over the sources of the program,
its stand-ins and its benchmarks in the build's compile_commands.json: never
over third-party code, and not over tests/, whose many GoogleTest sources
would triple the run time (the format check and the compiler's warnings
cover them).

The build is a MinGW-w64 cross build: clang-tidy parses it for the target
x86_64-w64-mingw32 with the C++ headers of the cross compiler that the
compile commands name.

A source whose inputs are unchanged since it last passed is not checked again:
its key (the clang-tidy version, .clang-tidy, the compile command and the
content of every project file it includes, as the build's dependency record
lists them) is kept under <build>/lint-cache.

Usage: tidy.py <source root> <build folder> <jobs>
Exit status 0 when every source passes, 1 when one has findings, 2 on errors
of the run itself.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

CHECKED_FOLDERS = ("common", "core", "detection", "audio", "steamvr", "apps", "sim", "bench")
# Every folder whose headers a checked source may include.
PROJECT_FOLDERS = CHECKED_FOLDERS + ("tests",)


def fail(message):
    print(f"lint: {message}", file=sys.stderr)
    sys.exit(2)


def cxx_include_dirs(compiler):
    """The C++ library's include folders of the cross compiler, in its order."""
    result = subprocess.run([compiler, "-E", "-x", "c++", "-", "-v"], input="", capture_output=True, text=True)
    dirs, inside = [], False
    for line in result.stderr.splitlines():
        if line.startswith("#include <...> search starts here:"):
            inside = True
        elif line.startswith("End of search list."):
            break
        elif inside and "/c++" in line:
            dirs.append(os.path.normpath(line.strip()))
    if not dirs:
        fail(f"cannot find the C++ headers of {compiler}")
    return dirs


def ninja_dependencies(build):
    """Output file -> the files it was built from, from Ninja's dependency log."""
    result = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps, current = {}, None
    for line in result.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            name, _, state = line.partition(":")
            current = name if "(VALID)" in state else None
            if current:
                deps[current] = []
        elif current:
            deps[current].append(line.strip())
    return deps


def digest_files(paths, hasher):
    for path in sorted(set(paths)):
        hasher.update(path.encode())
        try:
            with open(path, "rb") as file:
                hasher.update(hashlib.sha256(file.read()).digest())
        except OSError:
            hasher.update(b"<missing>")


def main():
    if len(sys.argv) != 4:
        fail("usage: tidy.py <source root> <build folder> <jobs>")
    root, build, jobs = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), int(sys.argv[3])
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(database):
        fail(f"{database} is missing: configure the build first (bash scripts/test.sh)")
    with open(database) as file:
        entries = json.load(file)

    own = re.compile("^" + re.escape(root) + "/(" + "|".join(CHECKED_FOLDERS) + ")/")
    entries = [e for e in entries if own.match(os.path.realpath(e["file"]))]
    if not entries:
        fail("no sources of the program in compile_commands.json")

    compiler = shlex.split(entries[0]["command"])[0]
    extra = ["--extra-arg=--target=x86_64-w64-mingw32", "--extra-arg=-nostdinc++"]
    extra += [f"--extra-arg=-isystem{d}" for d in cxx_include_dirs(compiler)]

    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as file:
        config = file.read()
    in_project = re.compile("^" + re.escape(root) + "/(?!build)")
    project_headers = []
    for folder in PROJECT_FOLDERS:
        for base, _, names in os.walk(os.path.join(root, folder)):
            project_headers += [os.path.join(base, n) for n in names if n.endswith(".h")]
    dependencies = ninja_dependencies(build)

    cache = os.path.join(build, "lint-cache")
    os.makedirs(cache, exist_ok=True)

    def key_of(entry):
        hasher = hashlib.sha256()
        hasher.update(version.encode())
        hasher.update(config)
        hasher.update(entry["command"].encode())
        args = shlex.split(entry["command"])
        output = args[args.index("-o") + 1] if "-o" in args else None
        inputs = dependencies.get(output)
        if inputs is None:
            # Not built yet: every project header may be among its inputs.
            inputs = [entry["file"]] + project_headers
        else:
            inputs = [os.path.realpath(os.path.join(entry["directory"], p)) for p in inputs]
        digest_files([p for p in inputs if in_project.match(p)], hasher)
        return hasher.hexdigest()

    def check(entry):
        key = key_of(entry)
        stamp = os.path.join(cache, key)
        if os.path.exists(stamp):
            return entry["file"], True, None
        result = subprocess.run(["clang-tidy", "--quiet", "-p", build] + extra + [entry["file"]],
                                capture_output=True, text=True)
        findings = [line for line in result.stdout.splitlines() if re.search(r": (warning|error): ", line)]
        if result.returncode != 0 or findings:
            return entry["file"], False, result.stdout + result.stderr
        with open(stamp, "w"):
            pass
        return entry["file"], False, None

    start = time.monotonic()
    failed, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, was_cached, report in pool.map(check, entries):
            cached += was_cached
            if report is not None:
                failed.append(path)
                print(report.rstrip(), file=sys.stderr)
    seconds = time.monotonic() - start
    relative = [os.path.relpath(p, root) for p in failed]
    print(f"lint: clang-tidy checked {len(entries) - cached} of {len(entries)} sources "
          f"({cached} unchanged since they passed) in {seconds:.0f} s"
          + (f"; findings in {', '.join(relative)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
