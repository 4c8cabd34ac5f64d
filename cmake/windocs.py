#!/usr/bin/env python3
"""What the Windows installer brings besides the programs, made at build
time from the files kept in the repository:

    windocs.py html OUTDIR [--manpage MANPAGE] README.md DOC.md...
        the documentation as HTML pages any browser opens: README.md becomes
        index.html, docs/NAME.md NAME.html, all in OUTDIR; links between
        them point at the pages, links to files not shipped become text.
        Every page begins with a line of links to the README, the guide
        (docs/guide.md, where the Start Menu's manual opens) and, with
        --manpage, the manual page. With --manpage, the manual page
        korvaden(1) as groff renders it for a terminal becomes
        korvaden.1.html, so that its text is in the Windows manual too
    windocs.py text IN OUT
        a text file with Windows line ends (LICENSE.txt, changelog.txt)
    windocs.py notices COPYRIGHT OUT
        the notices of mingw-w64's runtime and winpthreads, which are linked
        into the programs, from Debian's machine-readable copyright file of
        mingw-w64: its general paragraph, the paragraphs of the runtime
        (mingw-w64-crt) and of winpthreads, and the licences they name

Python-Markdown (Debian's python3-markdown) converts the Markdown.
"""
import html
import os
import re
import subprocess
import sys


def slug(text):
    """The anchor GitHub gives a heading, so that links written for the
    repository find their heading in the pages too."""
    text = re.sub(r'<[^>]+>', '', text)
    text = html.unescape(text).lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def page_name(markdown_file):
    name = os.path.basename(markdown_file)
    return 'index.html' if name == 'README.md' else name[:-3] + '.html'


STYLE = """body { font-family: "Segoe UI", sans-serif; max-width: 50em; margin: 2em auto; padding: 0 1em; line-height: 1.5; }
code, pre { font-family: Consolas, monospace; background: #f4f4f4; }
pre { padding: 0.5em; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.5em; vertical-align: top; text-align: left; }
nav { margin-bottom: 1em; }"""

def nav_line(manpage):
    links = ['<a href="index.html">Korvaden</a>', '<a href="guide.html">Setting up Korvaden</a>']
    if manpage:
        links.append('<a href="korvaden.1.html">The manual page, korvaden(1)</a>')
    return '<nav>' + ' · '.join(links) + '</nav>'


def page_html(title, body, nav):
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
<style>
{STYLE}
</style>
</head>
<body>
{nav}
{body}
</body>
</html>
"""


def manpage_text(manpage):
    """The manual page as groff renders it for a terminal: plain UTF-8
    text, without hyphenation, bold or underlining."""
    run = subprocess.run(['groff', '-man', '-rHY=0', '-Tutf8', '-P-cbou', '-ww', manpage],
                         capture_output=True, text=True, encoding='utf-8')
    if run.returncode != 0 or run.stderr.strip() or not run.stdout.strip():
        sys.exit(f'groff could not render {manpage}: {run.stderr.strip() or run.returncode}')
    return run.stdout


def manpage_page(outdir, manpage):
    text = manpage_text(manpage)
    body = ('<h1>korvaden(1)</h1>\n<p>The manual page, as <code>man korvaden</code> shows it on Linux. '
            'korvaden.com and korvaden.exe take the same options and end with the same exit codes; '
            'where they keep their files: <a href="windows.html">Korvaden on Windows</a>.</p>\n<pre>' + html.escape(text) + '</pre>')
    with open(os.path.join(outdir, 'korvaden.1.html'), 'w', encoding='utf-8', newline='\r\n') as f:
        f.write(page_html('korvaden(1)', body, nav_line(manpage)))


def html_pages(outdir, sources, manpage=None):
    import markdown
    import xml.etree.ElementTree as etree
    from markdown.extensions import Extension
    from markdown.treeprocessors import Treeprocessor

    shipped = {os.path.realpath(s): page_name(s) for s in sources}

    class Links(Treeprocessor):
        """Relative links: to a shipped page, its .html; to anything else
        (source files, LICENSE), plain text, as the page has no such file
        beside it."""
        source = None

        def run(self, root):
            for parent in root.iter():
                for child in list(parent):
                    if child.tag != 'a':
                        continue
                    href = child.get('href', '')
                    if re.match(r'^[a-zA-Z][a-zA-Z0-9+.-]*:', href) or href.startswith('#'):
                        continue
                    target, _, anchor = href.partition('#')
                    path = os.path.realpath(os.path.join(os.path.dirname(self.source), target))
                    if path in shipped:
                        child.set('href', shipped[path] + ('#' + anchor if anchor else ''))
                        continue
                    # Not shipped: keep the text, drop the link.
                    index = list(parent).index(child)
                    span = etree.Element('span')
                    span.text, span.tail = child.text, child.tail
                    for grandchild in list(child):
                        span.append(grandchild)
                    parent.remove(child)
                    parent.insert(index, span)

    class LinkExtension(Extension):
        def extendMarkdown(self, md):
            md.treeprocessors.register(Links(md), 'korvaden_links', 5)
            self.links = md.treeprocessors['korvaden_links']

    os.makedirs(outdir, exist_ok=True)
    for source in sources:
        with open(source, encoding='utf-8') as f:
            text = f.read()
        links = LinkExtension()
        md = markdown.Markdown(extensions=['tables', 'fenced_code', 'toc', links],
                               extension_configs={'toc': {'slugify': lambda value, separator: slug(value)}})
        links.links.source = source
        body = md.convert(text)
        title = re.search(r'^# (.+)$', text, re.M)
        title = title.group(1) if title else 'Korvaden'
        page = page_html(title, body, nav_line(manpage))
        with open(os.path.join(outdir, page_name(source)), 'w', encoding='utf-8', newline='\r\n') as f:
            f.write(page)
    if manpage:
        manpage_page(outdir, manpage)


def text(src, dst):
    with open(src, encoding='utf-8') as f:
        content = f.read()
    with open(dst, 'w', encoding='utf-8', newline='\r\n') as f:
        f.write(content)


def notices(copyright_file, dst):
    with open(copyright_file, encoding='utf-8') as f:
        paragraphs = re.split(r'\n\s*\n', f.read().strip())
    files_paragraphs, licences = [], {}
    for p in paragraphs:
        first = p.split('\n', 1)[0]
        if first.startswith('Files:'):
            files_paragraphs.append(p)
        elif first.startswith('License:'):
            licences[first[len('License:'):].strip()] = p
    wanted = []
    for p in files_paragraphs:
        files = re.match(r'Files:((?:.*\n?)(?:[ \t].*\n?)*)', p).group(1).split()
        if any(f == '*' or f.startswith('mingw-w64-crt/')
               or (f.startswith('mingw-w64-libraries/winpthreads/') and '/tests_pthread/' not in f)
               for f in files):
            wanted.append(p)
    if not any('winpthreads' in p for p in wanted) or not any('mingw-w64-crt/' in p for p in wanted):
        sys.exit(f'{copyright_file}: no paragraphs of mingw-w64-crt and winpthreads')
    named = []
    for p in wanted:
        m = re.search(r'^License: *(.+)$', p, re.M)
        for name in re.split(r'\s+(?:and|or)\s+', m.group(1).strip()) if m else []:
            if name in licences and name not in named:
                named.append(name)
    out = ['korvaden.exe and korvaden.com are linked with the runtime of mingw-w64',
           '(mingw-w64-crt) and with winpthreads, whose notices follow, as Debian\'s',
           'mingw-w64 package gives them.', '']
    out += ['\n\n'.join(wanted)]
    if named:
        out += ['', '\n\n'.join(licences[n] for n in named)]
    with open(dst, 'w', encoding='utf-8', newline='\r\n') as f:
        f.write('\n'.join(out) + '\n')


def main(argv):
    if len(argv) >= 6 and argv[1] == 'html' and argv[3] == '--manpage':
        html_pages(argv[2], argv[5:], argv[4])
    elif len(argv) >= 4 and argv[1] == 'html':
        html_pages(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == 'text':
        text(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == 'notices':
        notices(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
