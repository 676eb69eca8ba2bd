#!/usr/bin/env python3
"""Fails when a relative link in README.md or docs/*.md points nowhere.

A link's file must exist in the tree, and a #fragment must name a heading of the file it points
to, made into an anchor as GitHub makes it (lower case, punctuation dropped, spaces to hyphens,
"-1", "-2" after a repeat). Links to other sites (a scheme such as https:) are not followed:
a test must not depend on the network. Code blocks and code spans are not links.

usage: check_links.py <source root>
"""
import pathlib
import re
import sys
import urllib.parse

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target "title") and ![alt](target); the target may be wrapped in <>.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]*)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(\S+)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for n, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield n, line


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading keeps its text
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(text):
    for n, line in prose_lines(text):
        m = REFERENCE.match(line)
        if m:
            yield n, m.group(1)
            continue
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            yield n, m.group(1).strip("<>")


def broken(root):
    root = root.resolve()
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    found = []
    cache = {}
    for page in pages:
        if not page.is_file():
            found.append(f"{page.relative_to(root)}: missing")
            continue
        rel = page.relative_to(root).as_posix()
        for n, target in links(page.read_text(encoding="utf-8")):
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            path_part, _, fragment = target.partition("#")
            dest = page if not path_part else (page.parent / urllib.parse.unquote(path_part)).resolve()
            try:
                dest.relative_to(root)
            except ValueError:
                found.append(f"{rel}:{n}: {target}: leaves the source tree")
                continue
            if not dest.exists():
                found.append(f"{rel}:{n}: {target}: no such file")
                continue
            if fragment:
                if dest.suffix != ".md" or not dest.is_file():
                    found.append(f"{rel}:{n}: {target}: a heading anchor on a file that has no headings")
                    continue
                if dest not in cache:
                    cache[dest] = anchors(dest)
                if urllib.parse.unquote(fragment).lower() not in cache[dest]:
                    found.append(f"{rel}:{n}: {target}: no heading #{fragment} in {dest.relative_to(root).as_posix()}")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = broken(pathlib.Path(sys.argv[1]))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"{len(found)} broken link(s) in README.md and docs/", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
