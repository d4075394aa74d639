#!/usr/bin/env python3
"""Fails on aggregate temporaries in a full-expression that awaits.

g++ 12 destroys a temporary of aggregate type (a lambda's closure, `T{...}`,
a braced argument) twice when its full-expression contains co_await or
co_yield: a lambda that captures a shared_ptr by value drops one reference
too many, and whatever it held is freed while still in use. Naming the value
in a statement of its own avoids it. This check reads the sources (comments
and literals blanked) and reports, in every statement that awaits:
  - a lambda that captures anything by value (`[x]`, `[=]`, `[x = y]`, `[*this]`);
  - a braced temporary: `Type{...}` or a `{...}` argument.
A lambda's own body is a function of its own and is not looked into.

Usage: check_awaiting_temporaries.py FOLDER...
"""
import pathlib
import re
import sys

AWAIT = re.compile(r"\bco_(await|yield)\b")


def blank(src: str) -> str:
    """Comments and string/char literals become spaces (offsets and lines kept)."""
    out = list(src)
    i, n = 0, len(src)

    def wipe(a, b):
        for k in range(a, min(b, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            wipe(i, j)
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i)
            j = n if j < 0 else j + 2
            wipe(i, j)
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                i += 1
                continue
            end = src.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            wipe(i + 1, end - 1)
            i = end
        elif src[i] == '"' or (src[i] == "'" and not (i > 0 and src[i - 1].isalnum())):
            quote, j = src[i], i + 1
            while j < n and src[j] != quote and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            wipe(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def statement_around(s: str, at: int) -> tuple[int, int]:
    """The innermost statement or condition holding offset `at`."""
    i, depth = at, 0
    while i > 0:
        c = s[i - 1]
        if c in ")]":
            depth += 1
        elif c in "([":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}" and depth == 0:
            break
        i -= 1
    j, depth = at, 0
    while j < len(s):
        c = s[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        j += 1
    return i, j


def opens_a_body(before: str) -> bool:
    """Whether a `{` after this text starts a function body (a lambda's)."""
    before = before.rstrip()
    return (before.endswith(")") or before.endswith("]") or before.endswith("mutable")
            or re.search(r"->\s*[\w:<>, *&]+$", before) is not None)


def without_lambda_bodies(stmt: str) -> str:
    out, i = [], 0
    while i < len(stmt):
        c = stmt[i]
        if c == "{" and opens_a_body(stmt[:i]):
            depth, j = 1, i + 1
            while j < len(stmt) and depth:
                depth += {"{": 1, "}": -1}.get(stmt[j], 0)
                j += 1
            out.append("{}")
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings(stmt: str) -> list[str]:
    found = []
    for m in re.finditer(r"\[([^\[\]]*)\]\s*(\(|\{|mutable|->)", stmt):
        before = stmt[: m.start()].rstrip()
        if before and (before[-1].isalnum() or before[-1] in ")]_"):
            continue  # a subscript, not a lambda
        captures = [c.strip() for c in m.group(1).split(",") if c.strip()]
        by_value = [c for c in captures if not (c.startswith("&") or c == "this")]
        if by_value:
            found.append("a lambda capturing " + ", ".join(by_value) + " by value")
    for m in re.finditer(r"\{", stmt):
        before = stmt[: m.start()].rstrip()
        if not before or opens_a_body(before):
            continue
        name = re.search(r"((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*(?:<[^;{}()]*>)?)$", before)
        if before[-1] in "(,":
            found.append("a braced argument")
        elif name:
            found.append("a braced temporary " + name.group(1) + "{...}")
    return found


def main(folders: list[str]) -> int:
    bad = 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or "node_modules" in path.parts:
                continue
            s = blank(path.read_text(errors="replace"))
            seen = set()
            for m in AWAIT.finditer(s):
                span = statement_around(s, m.start())
                if span in seen:
                    continue
                seen.add(span)
                for what in findings(without_lambda_bodies(s[span[0] : span[1]])):
                    line = s.count("\n", 0, m.start()) + 1
                    print(f"{path}:{line}: {what} in an awaiting expression; name it in a statement of its own")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
