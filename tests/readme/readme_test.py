#!/usr/bin/env python3
"""Runs the examples of the README and compares what they print with the
README's text, so that the README cannot drift from what the build does.

The README marks its examples in two ways:
  - a fenced block whose info string is `console` is a session: each line
    that starts with "$ " is a command (a line ending in a backslash goes on
    with the next), the lines up to the next command are what it prints
    (standard output and standard error together);
  - a line `<!-- file: PATH -->` right before a fenced block saves that
    block as PATH in the scratch folder, for the sessions to build or run.

The sessions run in order, each in one bash, in a scratch folder laid out
like the repository's root: `build/release` is the build being tested,
`scripts` and `tools` are the source tree's, `../shared/data` is the shared
data. Whatever the examples write lands there (under `out/`). Timings are
masked on both sides.

    readme_test.py README SOURCE_DIR BUILD_DIR DATA_DIR WORK_DIR
"""
import difflib
import os
import re
import shutil
import subprocess
import sys

MASKS = [
    (re.compile(r"Elapsed time: [0-9.e+-]+ seconds"), "Elapsed time: # seconds"),
    (re.compile(r'"ms":[0-9.e+-]+'), '"ms":#'),
    (re.compile(r"seconds [0-9.]+"), "seconds #"),
    (re.compile(r"\b[0-9.]+ ms\b"), "# ms"),
]
FILE_MARKER = re.compile(r"^<!--\s*file:\s*(\S+)\s*-->\s*$")
COMMAND_MARK = "\x01readme-command\x01"


def masked(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def read_examples(readme_path):
    """The README's file blocks as (path, text) and its sessions as lists of
    (command, expected output, line number)."""
    files, sessions = [], []
    lines = open(readme_path, encoding="utf-8").read().split("\n")
    pending_file = None
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = FILE_MARKER.match(line)
        if marker:
            pending_file = marker.group(1)
        elif line.startswith("```"):
            info = line[3:].strip()
            start = i + 1
            i = start
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            if i == len(lines):
                raise SystemExit(f"{readme_path}:{start}: a fenced block is never closed")
            body = lines[start:i]
            if pending_file:
                files.append((pending_file, "\n".join(body) + "\n"))
            elif info == "console":
                sessions.append(read_session(body, start + 1))
            pending_file = None
        elif line.strip():
            pending_file = None
        i += 1
    return files, sessions


def read_session(body, first_line):
    commands = []
    j = 0
    while j < len(body):
        if not body[j].startswith("$ "):
            raise SystemExit(f"README:{first_line + j}: a console block must start with a command")
        number = first_line + j
        command = body[j][2:]
        while command.endswith("\\") and j + 1 < len(body):
            j += 1
            command = command + "\n" + body[j]
        j += 1
        output = []
        while j < len(body) and not body[j].startswith("$ "):
            output.append(body[j])
            j += 1
        commands.append((command, "\n".join(output), number))
    return commands


def scratch_root(source, build, data, work):
    """A folder laid out like the repository's root, beside ../shared/data."""
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "repository")
    os.makedirs(os.path.join(root, "build"))
    os.makedirs(os.path.join(work, "shared"))
    os.symlink(os.path.abspath(build), os.path.join(root, "build", "release"))
    os.symlink(os.path.abspath(data), os.path.join(work, "shared", "data"))
    for name in ("scripts", "tools", "tests"):
        os.symlink(os.path.join(os.path.abspath(source), name), os.path.join(root, name))
    os.makedirs(os.path.join(root, "out"))
    return root


def run_session(commands, root, environment):
    """What each command of a session printed."""
    script = ["exec 2>&1", "__status=0"]
    for command, _, _ in commands:
        script.append(f"printf '%s\\n' '{COMMAND_MARK}'")
        script.append("(exit $__status)")
        script.append(command)
        script.append("__status=$?")
    completed = subprocess.run(["bash", "-c", "\n".join(script)], cwd=root, env=environment,
                               stdout=subprocess.PIPE, timeout=600)
    text = completed.stdout.decode("utf-8", errors="replace")
    parts = text.split(COMMAND_MARK + "\n")
    return [part[:-1] if part.endswith("\n") else part for part in parts[1:]]


def main():
    readme, source, build, data, work = sys.argv[1:6]
    if not os.path.isdir(data):
        print(f"SKIP: the shared data is not at {data}")
        return 77
    files, sessions = read_examples(readme)
    if not sessions:
        print(f"FAIL: {readme} has no console examples")
        return 1
    root = scratch_root(source, build, data, work)
    for path, text in files:
        target = os.path.join(root, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as out:
            out.write(text)

    environment = {name: value for name, value in os.environ.items()
                   if name not in ("LD_LIBRARY_PATH", "PYTHONPATH", "DISPLAY", "WAYLAND_DISPLAY",
                                   "PKG_CONFIG_PATH", "SPOTBATCH", "DROVAN_REFERENCE_PATHS")}
    environment.update(LC_ALL="C.UTF-8", PYTHONDONTWRITEBYTECODE="1")

    failures = 0
    for commands in sessions:
        outputs = run_session(commands, root, environment)
        for index, (command, expected, number) in enumerate(commands):
            got = outputs[index] if index < len(outputs) else "(the session ended before this command)"
            if masked(got) != masked(expected):
                failures += 1
                print(f"FAIL: README line {number}: $ {command}")
                diff = difflib.unified_diff(masked(expected).split("\n"), masked(got).split("\n"),
                                            "README", "printed", lineterm="")
                print("\n".join(diff))
    # Examples write into out/ only, which git ignores.
    strays = sorted(set(os.listdir(root)) - {"build", "scripts", "tools", "tests", "out"})
    if strays:
        failures += 1
        print(f"FAIL: the examples wrote outside out/: {', '.join(strays)}")
    ignored = open(os.path.join(source, ".gitignore"), encoding="utf-8").read().split()
    if not {"/out/", "out/", "/out", "out"} & set(ignored):
        failures += 1
        print("FAIL: .gitignore does not cover out/, where the examples write")
    count = sum(len(commands) for commands in sessions)
    print(f"{count} commands of {len(sessions)} sessions run, {failures} printed other than the README says")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
