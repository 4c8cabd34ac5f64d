#!/usr/bin/env python3
"""Checks the relative links of README.md and docs/*.md: every link names a
file that exists, and a link with #anchor names a heading of that file (the
anchor as GitHub makes it from the heading's text).

    linkcheck.py ROOT       check ROOT/README.md and ROOT/docs/*.md
    linkcheck.py --self     check the checker against small broken fixtures
"""
import os
import re
import sys
import tempfile

LINK = re.compile(r'(?<!!)\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
IMAGE = re.compile(r'!\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
REFDEF = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$')
FENCE = re.compile(r'^\s{0,3}(```|~~~)')
HEADING = re.compile(r'^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
CODESPAN = re.compile(r'(`+)(.+?)\1')
EXTERNAL = re.compile(r'^[a-zA-Z][a-zA-Z0-9+.-]*:')


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = None
    for number, line in enumerate(text.split('\n'), 1):
        m = FENCE.match(line)
        if m:
            if fenced is None:
                fenced = m.group(1)
            elif m.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: lower case, code marks and
    punctuation other than '-' and '_' dropped, each blank a '-'."""
    text = CODESPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)
    text = text.lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors(path):
    seen = {}
    result = set()
    with open(path, encoding='utf-8') as f:
        for _, line in prose_lines(f.read()):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                result.add(base if n == 0 else f'{base}-{n}')
    return result


def links(text):
    for number, line in prose_lines(text):
        bare = CODESPAN.sub('', line)
        for pattern in (LINK, IMAGE):
            for m in pattern.finditer(bare):
                yield number, m.group(1)
        m = REFDEF.match(bare)
        if m:
            yield number, m.group(1)


def check_file(path, root):
    errors = []
    with open(path, encoding='utf-8') as f:
        text = f.read()
    shown = os.path.relpath(path, root)
    for number, target in links(text):
        if EXTERNAL.match(target):
            continue
        file_part, _, anchor = target.partition('#')
        dest = path if not file_part else os.path.normpath(
            os.path.join(os.path.dirname(path), file_part))
        if not os.path.exists(dest):
            errors.append(f'{shown}:{number}: {target}: no such file')
            continue
        if anchor and dest.endswith('.md'):
            if anchor not in anchors(dest):
                errors.append(f'{shown}:{number}: {target}: no heading with the anchor #{anchor}')
    return errors


def documents(root):
    files = [os.path.join(root, 'README.md')]
    docs = os.path.join(root, 'docs')
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith('.md'))
    return files


def check(root):
    errors = []
    for path in documents(root):
        errors += check_file(path, root)
    return errors


def self_check():
    """The checker finds each kind of broken link, and only those."""
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, 'docs'))
        files = {
            'README.md': '# Title\n\n[ok](docs/a.md) [ok](docs/a.md#the-c-section-x)\n'
                         '[gone](docs/missing.md)\n[bad anchor](docs/a.md#nowhere)\n'
                         '[web](https://example.org/x) `[code](not/checked.md)`\n'
                         '```\n[fenced](not/checked.md)\n```\n'
                         '[self](#title) [self bad](#untitled)\n'
                         '[ref]: docs/gone-too.md\n',
            'docs/a.md': "# A\n\n## The `C` section (x)\n\n[up](../README.md#title) [up bad](../README#title)\n"
                         '![pic](pic.png)\n',
        }
        for name, text in files.items():
            with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
                f.write(text)
        found = check(root)
    expected = [
        'README.md:4: docs/missing.md: no such file',
        'README.md:5: docs/a.md#nowhere: no heading with the anchor #nowhere',
        'README.md:10: #untitled: no heading with the anchor #untitled',
        'README.md:11: docs/gone-too.md: no such file',
        'docs/a.md:5: ../README#title: no such file',
        'docs/a.md:6: pic.png: no such file',
    ]
    if found != expected:
        print('the checker found:', *found, 'instead of:', *expected, sep='\n  ')
        return 1
    print('the checker finds each broken link of the fixture, and only those')
    return 0


def main(argv):
    if argv[1:] == ['--self']:
        return self_check()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    errors = check(root)
    for e in errors:
        print(e)
    checked = len(documents(root))
    if errors:
        print(f'{len(errors)} broken links in {checked} files')
        return 1
    print(f'{checked} files, every relative link found')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
