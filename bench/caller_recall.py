#!/usr/bin/env python3
"""File-level recall of `korvane calls NAME` on real code, per language.

    bench/caller_recall.py [-n SAMPLE] [-b KORVANE] [--missed DIR] [LANG=FOLDER[:FOLDER...] ...]

LANG is one of Python Rust Go C++ TypeScript Java. For each language the folders are indexed as
plain folders (one repository each). Universal Ctags lists every tag of the folders' sources (all
kinds); the names that ctags lists exactly once, as a function or method, are the candidates,
taken in a stable order (a hash of the name). Their call sites are found independently of korvane:
in each source file, comments and string literals are blanked and the lines holding the name as a
whole word directly followed by "(" (or "::<" in Rust) are calls, less the definition's own line.
Candidates with 1 to 40 call lines are sampled (SAMPLE per language, default 60; `korvane calls`
prints at most 50 sites) and for each, `korvane calls NAME` is run.

Reported per language: the files holding a call that korvane lists (file-level recall, summed over
the sample), and of the sites korvane lists, the share whose line holds such a call (precision).
Files under folders that plain-folder indexing skips (build/, bin/, vendor/, hidden folders, ...)
are left out on both sides.

Without LANG=FOLDER arguments the sources of this machine are used where present: parts of the
Python standard library, the Rust crates under /usr/share/cargo/registry, the Go sources of the
golang-*-dev packages under /usr/share/gocode/src, googletest's sources and libstdc++'s bits/*.h
(C++), the TypeScript of node_modules (zod, ajv), and the JDK's java.util when a src.zip is
installed. Needs Debian `universal-ctags` and a built korvane (default build/release/app/korvane).
"""

import argparse
import collections
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

EXTENSIONS = {
    "Python": (".py",),
    "Rust": (".rs",),
    "Go": (".go",),
    "C++": (".cc", ".cpp", ".cxx", ".c", ".h", ".hpp", ".hh", ".c++"),
    "TypeScript": (".ts", ".tsx"),
    "Java": (".java",),
}
# ctags languages and the kinds that are functions or methods.
CTAGS = {
    "Python": ("Python", "fm"),
    "Rust": ("Rust", "fP"),
    "Go": ("Go", "f"),
    "C++": ("C++,C", "f"),
    "TypeScript": ("TypeScript", "fm"),
    "Java": ("Java", "m"),
}
# Folder names plain-folder indexing never enters (ingest/skip_rules.cc).
SKIPPED = {"out", "env", "obj", "bin", "dist", "venv", "Pods", "build", ".venv", "target", "vendor",
           "coverage", "__pycache__", "DerivedData", "node_modules", "site-packages",
           "bower_components"}
WALKED_DOT_DIRS = {".github", ".gitlab", ".circleci", ".devcontainer", ".vscode", ".well-known",
                   ".cargo", ".config", ".husky", ".storybook", ".changeset"}
CODE_CAP = 4 * 1024 * 1024
MAX_CALL_LINES = 40
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def skipped_dir(name):
    if name in SKIPPED:
        return True
    return name.startswith(".") and name not in WALKED_DOT_DIRS


def source_files(root, exts):
    """Relative paths of the language's files that a plain index of root takes."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        keep = []
        for d in dirnames:
            full = os.path.join(dirpath, d)
            if skipped_dir(d) or os.path.islink(full):
                continue
            if os.path.isfile(os.path.join(full, "CACHEDIR.TAG")) or os.path.exists(
                    os.path.join(full, ".git")):
                continue
            keep.append(d)
        dirnames[:] = sorted(keep)
        for f in filenames:
            full = os.path.join(dirpath, f)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            ext = os.path.splitext(f)[1]
            if ext not in exts:
                continue
            if os.path.getsize(full) > CODE_CAP:
                continue
            out.append(os.path.relpath(full, root))
    return out


def blank(text, start, end):
    return "".join(c if c == "\n" else " " for c in text[start:end])


def strip_python(text):
    """Comments and string literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "#":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c in "'\"":
            q = text[i:i + 3] if text[i:i + 3] in ("'''", '"""') else c
            j = i + len(q)
            while j < n:
                if text[j] == "\\":
                    j += 2
                    continue
                if text.startswith(q, j):
                    j += len(q)
                    break
                if len(q) == 1 and text[j] == "\n":
                    break
                j += 1
            j = min(j, n)
            out.append(blank(text, i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


RUST_RAW = re.compile(r'b?r(#*)"')
CHAR_LIT = re.compile(r"'(\\.[^']*|[^\\'\n])'")


def strip_c_like(text, lang):
    """Comments, strings and character literals of C-like languages blanked."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text, i, j))
            i = j
            continue
        if lang == "Rust" and c in "br" and (i == 0 or not (text[i - 1].isalnum() or
                                                            text[i - 1] == "_")):
            m = RUST_RAW.match(text, i)
            if m:
                close = '"' + m.group(1)
                j = text.find(close, m.end())
                j = n if j < 0 else j + len(close)
                out.append(blank(text, i, j))
                i = j
                continue
        if c == '"' or (c == "`" and lang in ("Go", "TypeScript")):
            j = i + 1
            while j < n:
                if text[j] == "\\" and c != "`":
                    j += 2
                    continue
                if text[j] == c:
                    j += 1
                    break
                if text[j] == "\n" and c == '"' and lang != "Rust":
                    break
                j += 1
            j = min(j, n)
            out.append(blank(text, i, j))
            i = j
            continue
        if c == "'":
            m = CHAR_LIT.match(text, i)
            if m:
                out.append(" " * (m.end() - i))
                i = m.end()
                continue
            if lang == "TypeScript":
                j = i + 1
                while j < n and text[j] not in "'\n":
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
                out.append(blank(text, i, j))
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


def code_lines(path, lang):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    text = strip_python(text) if lang == "Python" else strip_c_like(text, lang)
    return text.split("\n")


def call_pattern(name, lang):
    tail = r"(\(|::<)" if lang == "Rust" else r"\("
    return re.compile(r"(?<![A-Za-z0-9_$])" + re.escape(name) + tail)


DEF_KEYWORD = re.compile(r"\b(def|fn|func)\s*(\([^)]*\)\s*)?$")
# TypeScript methods and signatures that ctags does not list: the name first on its line (after
# modifiers), then a body or a return type.
TS_MODIFIERS = r"^\s*((public|private|protected|static|async|override|abstract|readonly|declare|get|set)\s+)*\*?$"
TS_DEFINITION = re.compile(r"\??\s*(<.*>)?\s*\(.*\)\s*(:[^;{=]*)?\{\s*$|"
                           r"\??\s*(<.*>)?\s*\(.*\)\s*:[^;{=]+;\s*$")


def is_call_line(line, pattern, lang=""):
    for m in pattern.finditer(line):
        before = line[:m.start()]
        if DEF_KEYWORD.search(before):
            continue
        if lang == "TypeScript" and re.match(TS_MODIFIERS, before) and TS_DEFINITION.match(
                line, m.end() - 1):
            continue
        return True
    return False


def ctags_rows(root, lang):
    languages, _ = CTAGS[lang]
    first = languages.split(",")[0]
    cmd = ["ctags", "-R", "-x", "--_xformat=%N\t%F\t%n\t%K", "--languages=" + languages,
           "--kinds-" + first + "=*", "--extras=-F", "."]
    if lang == "C++":
        cmd.insert(-1, "--kinds-C=*")
    out = subprocess.run(cmd, cwd=root, capture_output=True, text=True, errors="replace").stdout
    for row in out.splitlines():
        parts = row.split("\t")
        if len(parts) != 4:
            continue
        name, path, line, kind = parts
        path = path[2:] if path.startswith("./") else path
        yield name, path, int(line) if line.isdigit() else 0, kind


def kind_letters(lang):
    """ctags long kind names of the function kinds."""
    languages, letters = CTAGS[lang]
    names = set()
    for l in languages.split(","):
        out = subprocess.run(["ctags", "--list-kinds-full=" + l], capture_output=True,
                             text=True).stdout
        for row in out.splitlines()[1:]:
            f = row.split()
            if len(f) >= 2 and f[0] in letters:
                names.add(f[1])
    return names


def stable_hash(name):
    h = 5381
    for b in name.encode():
        h = (h * 33 + b) % 1000000007
    return h


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace", **kw)


def measure(korvane, lang, dirs, sample, work, missed_dir):
    data = os.path.join(work, "data-" + lang.replace("+", "p"))
    repos = {}  # repo name -> folder
    files = {}  # (repo, rel) -> absolute path
    tags = []
    for i, d in enumerate(dirs, 1):
        d = os.path.realpath(d)
        name = "r%d" % i
        r = run([korvane, "--data-dir", data, "index", "--name", name, d])
        if r.returncode != 0:
            print("indexing %s failed: %s" % (d, r.stderr.strip()), file=sys.stderr)
            continue
        repos[name] = d
        for rel in source_files(d, EXTENSIONS[lang]):
            files[(name, rel)] = os.path.join(d, rel)
        for tname, path, line, kind in ctags_rows(d, lang):
            if (name, path) in files:
                tags.append((tname, name, path, line, kind))

    fn_kinds = kind_letters(lang)
    count = collections.Counter(t[0] for t in tags)
    candidates = sorted({t for t in tags if count[t[0]] == 1 and t[4] in fn_kinds
                         and IDENT.match(t[0]) and len(t[0]) >= 3},
                        key=lambda t: (stable_hash(t[0]), t[0]))

    # Every file's code lines, read once, and the files that mention each word.
    lines_of = {key: code_lines(path, lang) for key, path in files.items()}
    files_with = collections.defaultdict(list)
    word = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    for key, lines in lines_of.items():
        for w in set(word.findall("\n".join(lines))):
            files_with[w].append(key)

    picked = []
    for name, repo, path, line, _ in candidates:
        if len(picked) >= sample:
            break
        pattern = call_pattern(name, lang)
        calls = []
        for key in files_with.get(name, ()):
            for no, text in enumerate(lines_of[key], 1):
                if name in text and is_call_line(text, pattern, lang):
                    if key == (repo, path) and no == line:
                        continue
                    calls.append((key, no))
        if 1 <= len(calls) <= MAX_CALL_LINES:
            picked.append((name, repo, path, line, calls))

    expected_files = found_files = sites = true_sites = 0
    missed = []
    for name, repo, path, line, calls in picked:
        out = run([korvane, "--data-dir", data, "calls", "--", name]).stdout
        got = set()
        for row in out.splitlines():
            loc = row.split("  ", 1)[0].strip()
            parts = loc.rsplit(":", 2)
            if len(parts) != 3 or ":" not in parts[0]:
                continue
            r, p = parts[0].split(":", 1)
            got.add(((r, p), int(parts[1])))
        pattern = call_pattern(name, lang)
        want = {k for k, _ in calls}
        have = {k for k, _ in got}
        expected_files += len(want)
        found_files += len(want & have)
        for key, no in got:
            sites += 1
            lines = lines_of.get(key)
            if lines and 0 < no <= len(lines) and is_call_line(lines[no - 1], pattern, lang):
                true_sites += 1
        for key in sorted(want - have):
            no = next(n for k, n in calls if k == key)
            missed.append("%s\t%s:%s:%d\t(defined %s:%s:%d)" % (name, key[0], key[1], no, repo,
                                                                 path, line))
    if missed_dir:
        os.makedirs(missed_dir, exist_ok=True)
        with open(os.path.join(missed_dir, "missed-" + lang), "w") as f:
            f.write("\n".join(missed) + ("\n" if missed else ""))
    return {
        "files": len(files), "candidates": len(candidates), "sampled": len(picked),
        "expected": expected_files, "found": found_files, "sites": sites,
        "true_sites": true_sites,
    }


def default_sources(work, root):
    nm = os.path.join(root, "node_modules")
    out = []

    def add(lang, *dirs):
        dirs = [d for d in dirs if os.path.isdir(d)]
        if dirs:
            out.append((lang, dirs))

    py = sorted(glob.glob("/usr/lib/python3.*"))
    if py:
        p = py[0]
        add("Python", *[os.path.join(p, d) for d in
                        ("asyncio", "email", "json", "http", "logging", "concurrent", "importlib",
                         "unittest", "xml", "urllib")])
    add("Rust", "/usr/share/cargo/registry")
    add("Go", "/usr/share/gocode/src")
    add("C++", "/usr/src/googletest", *glob.glob("/usr/include/c++/*/bits")[:1])
    add("TypeScript", os.path.join(nm, "zod/src"), os.path.join(nm, "ajv/lib"))
    jdk = [z for z in sorted(glob.glob("/usr/lib/jvm/*/lib/src.zip")) if os.path.isfile(z)]
    if jdk:
        with zipfile.ZipFile(jdk[0]) as z:
            for m in z.namelist():
                if m.startswith("java.base/java/util/") and m.endswith(".java"):
                    z.extract(m, work)
        add("Java", os.path.join(work, "java.base"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", type=int, default=60, help="names sampled per language")
    ap.add_argument("-b", default="build/release/app/korvane", help="korvane binary")
    ap.add_argument("--missed", help="write the missed caller files per language here")
    ap.add_argument("sources", nargs="*", help="LANG=FOLDER[:FOLDER...]")
    args = ap.parse_args()
    if not shutil.which("ctags") or "Universal Ctags" not in run(["ctags", "--version"]).stdout:
        sys.exit("Universal Ctags is needed: apt-get install universal-ctags")
    korvane = os.path.abspath(args.b)
    if not os.access(korvane, os.X_OK):
        sys.exit("no korvane at %s (build the release preset)" % args.b)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = tempfile.mkdtemp(prefix="caller-recall-")
    try:
        if args.sources:
            sources = []
            for s in args.sources:
                lang, _, dirs = s.partition("=")
                if lang not in EXTENSIONS:
                    sys.exit("unknown language %s" % lang)
                sources.append((lang, dirs.split(":")))
        else:
            sources = default_sources(work, root)
        print("%-11s %6s %6s %7s %7s %7s %7s %7s %9s" %
              ("language", "files", "names", "sampled", "callers", "found", "recall", "sites",
               "precision"))
        for lang, dirs in sources:
            r = measure(korvane, lang, dirs, args.n, work, args.missed)
            recall = r["found"] / r["expected"] if r["expected"] else 0.0
            precision = r["true_sites"] / r["sites"] if r["sites"] else 0.0
            print("%-11s %6d %6d %7d %7d %7d %7.3f %7d %9.3f" %
                  (lang, r["files"], r["candidates"], r["sampled"], r["expected"], r["found"],
                   recall, r["sites"], precision), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
