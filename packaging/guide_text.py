#!/usr/bin/env python3
"""Writes the administrator's guide (Markdown) as admin.txt for the Windows package.

usage: guide_text.py SOURCE TARGET

Notepad shows the guide as plain text and does not wrap long lines, so every line longer than
WIDTH columns outside a code block is wrapped at spaces: a list item's continuation is indented
under its text, a table row's by four more columns, any other line keeps its own indent. Code
blocks stay as they are, since a command must be copied whole. Lines end in CR LF and the file
starts with the UTF-8 mark, which Notepad needs to tell UTF-8 from the ANSI code page."""

import re
import sys
import textwrap

WIDTH = 100
LIST_ITEM = re.compile(r"^(\s*)(?:[-*] |\d+\. )")


def continuation_indent(line):
    item = LIST_ITEM.match(line)
    if item:
        return " " * item.end()
    indent = line[:len(line) - len(line.lstrip(" "))]
    return indent + "    " if line.lstrip().startswith("|") else indent


def wrapped(line):
    if len(line) <= WIDTH:
        return [line]
    wrapper = textwrap.TextWrapper(width=WIDTH, subsequent_indent=continuation_indent(line),
                                   break_long_words=False, break_on_hyphens=False,
                                   replace_whitespace=False)
    return wrapper.wrap(line)


def plain_text(markdown):
    lines = []
    in_code = False
    for line in markdown.replace("\r\n", "\n").split("\n"):
        if line.lstrip().startswith("```"):
            in_code = not in_code
            lines.append(line)
        elif in_code:
            lines.append(line)
        else:
            lines.extend(wrapped(line))
    return "\r\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    with open(sys.argv[1], encoding="utf-8") as f:
        text = plain_text(f.read())
    with open(sys.argv[2], "w", encoding="utf-8-sig", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
