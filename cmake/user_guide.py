#!/usr/bin/env python3
"""Makes the user guide, one self-contained HTML page, from the README and the manual pages.

    user_guide.py --version V --readme README.md --output user-guide.html PAGE.1...

Standard library only. It reads the Markdown and the man(7) macros these files use (headings,
paragraphs, lists, tables, code, links; .SH .SS .TP .IP .RS .EX .SY .OP, font changes) rather
than all of either language. Pictures the README shows are embedded, so the page can be opened
from anywhere. The output is well-formed XML too, which the install check verifies.
"""

import argparse
import base64
import html
import os
import re
import sys

STYLE = """
body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em;
       line-height: 1.45; color: #222; }
pre { background: #f4f4f4; padding: 0.6em; overflow-x: auto; }
code, pre { font-family: monospace; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
img { max-width: 100%; }
dt { margin-top: 0.5em; }
dd { margin-left: 2em; }
.indent { margin-left: 2em; }
nav li { margin: 0.1em 0; }
"""


def escape(text, quote=True):
    return html.escape(text, quote=quote)


def anchor(text, used):
    base = re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-") or "section"
    name, n = base, 2
    while name in used:
        name, n = f"{base}-{n}", n + 1
    used.add(name)
    return name


# ---------------------------------------------------------------------------------------------
# Markdown

class Markdown:
    def __init__(self, base_dir, used_ids):
        self.base_dir = base_dir
        self.used_ids = used_ids
        self.toc = []  # (level, id, title) of the level-2 headings

    def image(self, alt, src):
        path = os.path.join(self.base_dir, src)
        if re.match(r"^[a-z]+:", src) or not os.path.isfile(path):
            return f'<img src="{escape(src)}" alt="{escape(alt)}"/>'
        kind = {".png": "image/png", ".gif": "image/gif", ".svg": "image/svg+xml",
                ".jpg": "image/jpeg"}.get(os.path.splitext(src)[1].lower(), "image/png")
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        return f'<img src="data:{kind};base64,{data}" alt="{escape(alt)}"/>'

    def inline(self, text):
        # Code spans first: nothing inside them is markup.
        out, pos = [], 0
        for m in re.finditer(r"(`+)(.+?)\1", text):
            out.append(self.inline_plain(text[pos:m.start()]))
            out.append(f"<code>{escape(m.group(2).strip())}</code>")
            pos = m.end()
        out.append(self.inline_plain(text[pos:]))
        return "".join(out)

    def inline_plain(self, text):
        pieces, pos = [], 0
        pattern = re.compile(r"(!?)\[([^\]]*)\]\(([^)\s]+)\)")
        for m in pattern.finditer(text):
            pieces.append(self.emphasis(escape(text[pos:m.start()], False)))
            if m.group(1):
                pieces.append(self.image(m.group(2), m.group(3)))
            else:
                pieces.append(f'<a href="{escape(m.group(3))}">{self.emphasis(escape(m.group(2)))}</a>')
            pos = m.end()
        pieces.append(self.emphasis(escape(text[pos:], False)))
        return "".join(pieces)

    @staticmethod
    def emphasis(text):
        text = re.sub(r"\*\*(\S(?:.*?\S)?)\*\*", r"<strong>\1</strong>", text)
        text = re.sub(r"(?<![\w*])\*(\S(?:.*?\S)?)\*(?![\w*])", r"<em>\1</em>", text)
        return text

    def heading(self, level, title):
        ident = anchor(title, self.used_ids)
        if level == 2:
            self.toc.append((ident, title))
        return f'<h{level} id="{ident}">{self.inline(title)}</h{level}>'

    def convert(self, source):
        lines = source.splitlines()
        out, i = [], 0
        while i < len(lines):
            line = lines[i]
            stripped = line.strip()
            if not stripped:
                i += 1
                continue
            m = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
            if m:
                # The README's own title ("# Kestrine") is the page's.
                if len(m.group(1)) > 1:
                    out.append(self.heading(len(m.group(1)), m.group(2)))
                i += 1
                continue
            if stripped.startswith("```"):
                block, i = [], i + 1
                while i < len(lines) and not lines[i].strip().startswith("```"):
                    block.append(lines[i])
                    i += 1
                out.append(f"<pre><code>{escape(chr(10).join(block))}</code></pre>")
                i += 1
                continue
            if line.startswith("    ") or line.startswith("\t"):
                block = []
                while i < len(lines) and (not lines[i].strip() or lines[i].startswith("    ")
                                          or lines[i].startswith("\t")):
                    block.append(lines[i][4:] if lines[i].startswith("    ") else lines[i][1:])
                    i += 1
                while block and not block[-1].strip():
                    block.pop()
                out.append(f"<pre><code>{escape(chr(10).join(block))}</code></pre>")
                continue
            if stripped.startswith("|"):
                rows = []
                while i < len(lines) and lines[i].strip().startswith("|"):
                    rows.append(lines[i].strip())
                    i += 1
                out.append(self.table(rows))
                continue
            m = re.match(r"^(\s*)([-*+]|\d+[.)])\s+", line)
            if m:
                html_list, i = self.list_block(lines, i)
                out.append(html_list)
                continue
            para = []
            while i < len(lines) and lines[i].strip() and not re.match(
                    r"^(#{1,6}\s|```|\||    |\s*([-*+]|\d+[.)])\s)", lines[i]):
                para.append(lines[i].strip())
                i += 1
            out.append(f"<p>{self.inline(' '.join(para))}</p>")
        return "\n".join(out)

    def list_block(self, lines, i):
        ordered = bool(re.match(r"^\s*\d+[.)]\s", lines[i]))
        items = []
        while i < len(lines):
            m = re.match(r"^(\s*)([-*+]|\d+[.)])\s+(.*)$", lines[i])
            if m and not m.group(1):
                items.append([m.group(3)])
                i += 1
            elif items and lines[i].startswith("  ") and lines[i].strip():
                items[-1].append(lines[i].strip())
                i += 1
            elif not lines[i].strip() and i + 1 < len(lines) and re.match(
                    r"^([-*+]|\d+[.)])\s", lines[i + 1]) and bool(
                    re.match(r"^\d", lines[i + 1])) == ordered:
                i += 1
            else:
                break
        tag = "ol" if ordered else "ul"
        body = "".join(f"<li>{self.inline(' '.join(item))}</li>\n" for item in items)
        return f"<{tag}>\n{body}</{tag}>", i

    def table(self, rows):
        def cells(row):
            return [c.strip() for c in row.strip("|").split("|")]
        header, body = rows[0], rows[1:]
        if body and re.match(r"^\|?[\s:|-]+\|?$", body[0]):
            body = body[1:]
        out = ["<table>", "<tr>" + "".join(f"<th>{self.inline(c)}</th>" for c in cells(header))
               + "</tr>"]
        for row in body:
            out.append("<tr>" + "".join(f"<td>{self.inline(c)}</td>" for c in cells(row)) + "</tr>")
        out.append("</table>")
        return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# Manual pages (man(7))

SPECIAL = {"em": "\u2014", "en": "\u2013", "aq": "'", "dq": '"', "lq": "\u201c", "rq": "\u201d",
           "oq": "\u2018", "cq": "\u2019", "bu": "\u2022", "co": "\u00a9", "mu": "\u00d7",
           "<=": "\u2264", ">=": "\u2265", "->": "\u2192", "hy": "-", "ti": "~", "ha": "^",
           "rs": "\\", "ba": "|", "Fo": "\u00ab", "Fc": "\u00bb", "de": "\u00b0"}
FONTS = {"B": "b", "I": "i", "R": None, "P": None, "BI": "b", "CW": "code", "CR": None,
         "CB": "b", "CI": "i"}


def roff_text(text):
    """Roff text with escapes to HTML. Font changes open and close tags so that they nest."""
    out, font, i = [], None, 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(escape(c, False))
            i += 1
            continue
        nxt = text[i + 1] if i + 1 < len(text) else ""
        i += 2
        if nxt == "f":
            name = text[i] if i < len(text) else "R"
            i += 1
            if name == "(":
                name, i = text[i:i + 2], i + 2
            elif name == "[":
                end = text.find("]", i)
                name, i = text[i:end], end + 1
            new = FONTS.get(name)
            if font:
                out.append(f"</{font}>")
            font = new
            if font:
                out.append(f"<{font}>")
        elif nxt == "(":
            out.append(escape(SPECIAL.get(text[i:i + 2], "")))
            i += 2
        elif nxt == "[":
            end = text.find("]", i)
            name = text[i:end]
            if re.fullmatch(r"u[0-9A-F]{4,6}", name):
                out.append(escape(chr(int(name[1:], 16))))
            else:
                out.append(escape(SPECIAL.get(name, "")))
            i = end + 1
        elif nxt == "*":
            # Strings: \*(lq and friends, or \*[name].
            if text[i:i + 1] == "(":
                out.append(escape(SPECIAL.get(text[i + 1:i + 3], "")))
                i += 3
            elif text[i:i + 1] == "[":
                end = text.find("]", i)
                out.append(escape(SPECIAL.get(text[i + 1:end], "")))
                i = end + 1
            else:
                i += 1
        elif nxt in "-e\\":
            out.append("-" if nxt == "-" else "\\")
        elif nxt in "&c:)":
            pass
        elif nxt in " ~0":
            out.append("\u00a0")
        elif nxt in "|^":
            pass
        elif nxt == '"':
            break  # a comment runs to the end of the line
        else:
            out.append(escape(nxt))
    if font:
        out.append(f"</{font}>")
    return "".join(out)


def macro_args(text):
    args, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
            continue
        if text[i] == '"':
            j, word = i + 1, []
            while j < len(text):
                if text[j] == '"':
                    if text[j + 1:j + 2] == '"':
                        word.append('"')
                        j += 2
                        continue
                    break
                word.append(text[j])
                j += 1
            args.append("".join(word))
            i = j + 1
        else:
            # An escaped blank ("\ ") belongs to the word.
            j = i
            while j < len(text) and text[j] != " ":
                j += 2 if text[j] == "\\" else 1
            args.append(text[i:j])
            i = j
    return args


def alternate(args, fonts):
    parts = []
    for n, arg in enumerate(args):
        tag = fonts[n % 2]
        text = roff_text(arg)
        parts.append(f"<{tag}>{text}</{tag}>" if tag else text)
    return "".join(parts)


class ManPage:
    def __init__(self, source, used_ids):
        self.used_ids = used_ids
        self.name = "page"
        self.section = "1"
        self.out = []
        self.para = []      # pieces of the paragraph being gathered
        self.pre = None     # lines of a no-fill block
        self.blocks = []    # open container tags, innermost last
        self.pending_tag = False  # .TP: the next line is the term
        self.synopsis = None
        self.convert(source.splitlines())

    def flush(self):
        if self.para:
            self.out.append("<p>" + " ".join(self.para) + "</p>")
            self.para = []

    def close_items(self):
        """Ends a definition list item (and the list) when a paragraph macro follows."""
        self.flush()
        while self.blocks and self.blocks[-1] in ("dd", "dl"):
            self.out.append(f"</{self.blocks.pop()}>")

    def close_all(self):
        self.end_synopsis()
        self.flush()
        while self.blocks:
            self.out.append(f"</{self.blocks.pop()}>")

    def end_synopsis(self):
        if self.synopsis is not None:
            self.out.append('<p class="synopsis">' + " ".join(self.synopsis) + "</p>")
            self.synopsis = None

    def text(self, html_text):
        if self.synopsis is not None:
            self.synopsis.append(html_text)
        elif self.pending_tag:
            self.out.append(f"<dt>{html_text}</dt>")
            self.out.append("<dd>")
            self.blocks.append("dd")
            self.pending_tag = False
        else:
            self.para.append(html_text)

    def item(self, term):
        """Starts a definition list item; TERM is HTML or None when the next line gives it."""
        self.flush()
        if self.blocks and self.blocks[-1] == "dd":
            self.out.append(f"</{self.blocks.pop()}>")
        if not self.blocks or self.blocks[-1] != "dl":
            self.out.append("<dl>")
            self.blocks.append("dl")
        if term is None:
            self.pending_tag = True
        else:
            self.out.append(f"<dt>{term}</dt>")
            self.out.append("<dd>")
            self.blocks.append("dd")

    def convert(self, lines):
        for line in lines:
            if self.pre is not None:
                if re.match(r"^\.\s*(EE|fi)\b", line):
                    self.out.append("<pre>" + "\n".join(self.pre) + "</pre>")
                    self.pre = None
                elif not line.startswith('.\\"'):
                    self.pre.append(self.request_text(line))
                continue
            if not line.startswith(".") and not line.startswith("'"):
                if line.strip():
                    self.text(roff_text(line))
                else:
                    self.flush()
                continue
            m = re.match(r"^[.']\s*(\S*)\s*(.*)$", line)
            name, rest = m.group(1), m.group(2)
            if name.startswith('\\"') or name == "":
                continue
            args = macro_args(rest)
            self.request(name, args, rest)
        self.close_all()

    def request_text(self, line):
        """A line inside a no-fill block, where font macros still apply."""
        m = re.match(r"^\.\s*(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)$", line)
        if m:
            return self.fonted(m.group(1), macro_args(m.group(2)))
        return roff_text(line)

    @staticmethod
    def fonted(name, args):
        pairs = {"B": ("b", "b"), "I": ("i", "i"), "BR": ("b", None), "RB": (None, "b"),
                 "IR": ("i", None), "RI": (None, "i"), "BI": ("b", "i"), "IB": ("i", "b")}
        if name in ("B", "I"):
            tag = pairs[name][0]
            return f"<{tag}>{roff_text(' '.join(args))}</{tag}>"
        return alternate(args, pairs[name])

    def request(self, name, args, rest):
        if name == "TH":
            self.name = args[0].lower() if args else self.name
            self.section = args[1] if len(args) > 1 else self.section
        elif name in ("SH", "SS"):
            self.close_all()
            title = " ".join(args)
            level = "h3" if name == "SH" else "h4"
            ident = anchor(f"{self.name}-{title}", self.used_ids)
            self.out.append(f'<{level} id="{ident}">{roff_text(title)}</{level}>')
        elif name in ("PP", "P", "LP"):
            self.end_synopsis()
            self.close_items()
        elif name == "TP":
            self.end_synopsis()
            self.item(None)
        elif name == "IP":
            self.item(roff_text(args[0]) if args else "")
        elif name == "RS":
            self.flush()
            self.out.append('<div class="indent">')
            self.blocks.append("div")
        elif name == "RE":
            self.flush()
            while self.blocks:
                tag = self.blocks.pop()
                self.out.append(f"</{tag}>")
                if tag == "div":
                    break
        elif name in ("EX", "nf"):
            self.flush()
            self.pre = []
        elif name in ("EE", "fi"):
            pass
        elif name in ("B", "I", "BR", "RB", "IR", "RI", "BI", "IB"):
            self.text(self.fonted(name, args))
        elif name == "SY":
            self.end_synopsis()
            self.flush()
            self.synopsis = [f"<b>{roff_text(' '.join(args))}</b>"]
        elif name == "OP":
            option = f"<b>{roff_text(args[0])}</b>" if args else ""
            value = f" <i>{roff_text(' '.join(args[1:]))}</i>" if len(args) > 1 else ""
            self.text(f"[{option}{value}]")
        elif name == "YS":
            self.end_synopsis()
        elif name in ("br", "sp"):
            if self.synopsis is not None:
                self.end_synopsis()
            else:
                self.flush()
        # Other requests (.ad, .hy, .ne, .in, ...) change only the typesetting.

    def html(self):
        return "\n".join(self.out)


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("pages", nargs="*")
    options = parser.parse_args()

    used = {"contents", "manual-pages"}
    with open(options.readme, encoding="utf-8") as f:
        markdown = Markdown(os.path.dirname(os.path.abspath(options.readme)), used)
        readme_html = markdown.convert(f.read())

    pages = []
    for path in options.pages:
        with open(path, encoding="utf-8") as f:
            page = ManPage(f.read(), used)
        ident = anchor(f"man-{page.name}", used)
        pages.append((ident, f"{page.name}({page.section})", page.html()))

    toc = "".join(f'<li><a href="#{i}">{markdown.inline(t)}</a></li>\n' for i, t in markdown.toc)
    toc += '<li><a href="#manual-pages">Manual pages</a><ul>\n'
    toc += "".join(f'<li><a href="#{i}">{escape(t)}</a></li>\n' for i, t, _ in pages)
    toc += "</ul></li>\n"
    title = f"Kestrine {options.version} \u2014 User Guide"
    body = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8"/>',
        '<meta name="viewport" content="width=device-width, initial-scale=1"/>',
        f"<title>{escape(title)}</title>",
        f"<style>{STYLE}</style>",
        "</head>",
        "<body>",
        f"<h1>{escape(title)}</h1>",
        f'<nav id="contents"><h2>Contents</h2>\n<ul>\n{toc}</ul></nav>',
        readme_html,
        '<h2 id="manual-pages">Manual pages</h2>',
    ]
    for ident, name, content in pages:
        body.append(f'<section id="{ident}">\n<h2>{escape(name)}</h2>\n{content}\n</section>')
    body += ["</body>", "</html>", ""]

    # Written whole under a temporary name, so that a failed run leaves no partial page.
    temporary = options.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("\n".join(body))
    os.replace(temporary, options.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
