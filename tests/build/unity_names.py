#!/usr/bin/env python3
"""Checks the unity build's batches for file-scope functions that share a name.

The files of one batch share one translation unit, so two files' functions of one name in an
anonymous namespace (or static) meet there. With the same parameters the compiler refuses
them; with other parameters they become overloads, and a call in one file may pick the other
file's function without a word. This check finds every such pair, whatever the parameters.

unity_names.py BUILD_DIR: reads the batch files under BUILD_DIR (unity/<target>/batch_N.cpp)
and the sources they include. Exit status 1 and a line per pair when any batch has one.
"""
import os
import re
import sys

# A definition or declaration starting in the first column (the sources are clang-formatted
# without indented namespaces): a return type, an unqualified name, then its parameters.
FUNCTION = re.compile(r"^(?:template\s*<.*>\s*)?(?:(?:static|inline|constexpr|consteval|"
                      r"\[\[nodiscard\]\]|\[\[maybe_unused\]\])\s+)*"
                      r"(?!return\b|namespace\b|using\b|typedef\b|class\b|struct\b|enum\b|union\b)"
                      r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&>](?P<name>[A-Za-z_]\w*)\s*\(")
NAMESPACE_OPEN = re.compile(r"^(?:inline\s+)?namespace(?:\s+(?P<name>[\w:]+))?\s*\{")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace")


def file_scope_functions(path):
    """The names of the functions of the file that no other translation unit sees."""
    names = {}
    stack = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if NAMESPACE_OPEN.match(line):
                stack.append(NAMESPACE_OPEN.match(line).group("name") is None)
                continue
            if NAMESPACE_CLOSE.match(line):
                if stack:
                    stack.pop()
                continue
            m = FUNCTION.match(line)
            if not m or m.group("name").startswith("operator"):
                continue
            if any(stack) or line.startswith("static "):
                names.setdefault(m.group("name"), number)
    return names


def main():
    build = sys.argv[1]
    clashes = []
    batches = 0
    for folder, _, files in os.walk(build):
        if os.path.basename(os.path.dirname(folder)) != "unity":
            continue
        for name in sorted(files):
            if not re.fullmatch(r"batch_\d+\.cpp", name):
                continue
            batches += 1
            batch = os.path.join(folder, name)
            seen = {}
            with open(batch, encoding="utf-8") as f:
                sources = re.findall(r'^#include "(.*)"$', f.read(), re.M)
            for rel in sources:
                source = os.path.normpath(os.path.join(folder, rel))
                for function, line in file_scope_functions(source).items():
                    if function in seen:
                        other, other_line = seen[function]
                        clashes.append(f"{os.path.relpath(batch, build)}: {function} in "
                                       f"{other}:{other_line} and {source}:{line}")
                    else:
                        seen[function] = (source, line)
    for c in clashes:
        print(c)
    print(f"{batches} batches, {len(clashes)} shared file-scope function names")
    return 1 if clashes or batches == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
