#!/usr/bin/env python3
"""Checks that every message the program can show or print is in the
messages page (docs/messages.md), with what to do.

The messages come from a catalogue: a text file with one message a line,
its varying parts (a file name, a number, the server's own text) written as
{name}. A message is on the page when one of the page's code spans (`...`)
reads as it does: each varying part of the message matches any text there
without a double quote or a square bracket (the page writes `F`, `N`,
`HOST`, an example), and a span that ends with `...` (or `…`) stands for
every message that begins as it does (the page may cut a long message
short; a span cut right after its first words would stand for many). A
full stop at the end is not compared: the start-up box adds one to a
message that has none.

    messagescheck.py PAGE CATALOGUE     every message of CATALOGUE is on PAGE
    messagescheck.py --self             the check finds a message missing from
                                        a fixture page, and finds no fault in
                                        a page that holds every message
"""
import re
import sys

ANY = '\0'   # stands for "any text" in both patterns


def from_catalogue(message):
    """A catalogue message as a pattern: its {parts} match anything."""
    return normalise(re.sub(r'\{[^{}]*\}', ANY, message))


def from_page(span):
    """A code span of the page as a pattern: a ... at its end matches
    anything; elsewhere it is text, an example of a varying part."""
    span = span.strip()
    for cut in ('...', '…'):
        if span.endswith(cut):
            return normalise(span[:-len(cut)]) + ANY
    return normalise(span)


def normalise(pattern):
    pattern = re.sub(ANY + '+', ANY, pattern.strip())
    return pattern[:-1] if pattern.endswith('.') else pattern


NOT_IN_A_PART = set('"[]')


def meet(a, b):
    """True when some text matches both patterns (literal characters and
    ANY, which matches any text, the empty one too); an ANY of `a` (a
    varying part) takes no character of NOT_IN_A_PART from `b`."""
    n, m = len(a), len(b)
    # reach[j]: a[:i] and b[:j] can match one same text.
    reach = [False] * (m + 1)
    reach[0] = True
    for j in range(1, m + 1):
        reach[j] = reach[j - 1] and b[j - 1] == ANY
    for i in range(1, n + 1):
        new = [False] * (m + 1)
        new[0] = reach[0] and a[i - 1] == ANY
        for j in range(1, m + 1):
            if a[i - 1] == ANY:
                new[j] = reach[j] or (new[j - 1] and (b[j - 1] == ANY or b[j - 1] not in NOT_IN_A_PART))
            elif b[j - 1] == ANY:
                new[j] = new[j - 1] or reach[j]
            else:
                new[j] = reach[j - 1] and a[i - 1] == b[j - 1]
        reach = new
    return reach[m]


def code_spans(markdown):
    """The page's inline code spans, with their text as written."""
    spans = []
    for m in re.finditer(r'(`+)(.+?)\1', markdown, re.S):
        spans.append(m.group(2).replace('\n', ' '))
    return spans


def leading_literal(pattern):
    return pattern.split(ANY, 1)[0][:12]


def first_words(pattern):
    """The start of a message's first fixed text: it must be on the page as
    written, so that a short span that ends with ... (`SQL Error: ...`)
    does not stand for every message that begins with a varying part."""
    for chunk in pattern.split(ANY):
        if chunk.strip():
            return chunk.strip()[:20]
    return ''


def missing(page, messages):
    """The messages that no code span of the page reads as."""
    spans = [from_page(s) for s in code_spans(page)]
    spans = [s for s in spans if s.replace(ANY, '').strip()]
    out = []
    for message in messages:
        pattern = from_catalogue(message)
        start = leading_literal(pattern)
        words = first_words(pattern)
        found = False
        for span in spans:
            # Cheap first: a span that starts with a literal must share
            # the message's start, unless either begins with ANY.
            span_start = leading_literal(span)
            if start and span_start and not (start.startswith(span_start) or span_start.startswith(start)):
                continue
            if words not in span:
                continue
            if meet(pattern, span):
                found = True
                break
        if not found:
            out.append(message)
    return out


def read_catalogue(path):
    with open(path, encoding='utf-8') as f:
        return [line.rstrip('\n') for line in f if line.strip() and not line.startswith('#')]


FIXTURE_PAGE = """# Messages

| message | what to do |
|---|---|
| `Settings file "F": the file is not UTF-8 text` | save it as UTF-8 |
| `SQL Error: ...` | the server's own message |
| `N students were not copied: an id below 1 cannot be a site user's id (ids: NULL, -5, 0). ...` | give them ids |
| `Unknown option 'X'.`, `The option 'O' is given twice.` | correct the command line |
"""

FIXTURE_MESSAGES = [
    'Settings file "{file}": the file is not UTF-8 text',
    'SQL Error: {message}',
    "{count} students were not copied: an id below 1 cannot be a site user's id (ids: {ids}). "
    'Give them ids of 1 or more in the school database; the next run of the program copies them.',
    "Unknown option '{option}'.",
    "The option '{option}' is given twice.",
]


def self_check():
    failures = []
    if missing(FIXTURE_PAGE, FIXTURE_MESSAGES):
        failures.append(f'a page with every message: {missing(FIXTURE_PAGE, FIXTURE_MESSAGES)}')
    absent = "The option '{option}' goes with '--copy' or '--preview'."
    if missing(FIXTURE_PAGE, FIXTURE_MESSAGES + [absent]) != [absent]:
        failures.append('a message missing from the page was not found missing')
    # Each row left out in turn: its message, and only it, is missing.
    for line in [l for l in FIXTURE_PAGE.split('\n') if l.startswith('| `Settings') or l.startswith('| `N ')]:
        page = FIXTURE_PAGE.replace(line + '\n', '')
        if len(missing(page, FIXTURE_MESSAGES)) != 1:
            failures.append(f'the page without {line!r} was not found to lack one message')
    # A literal part that differs is not a match; a varying part is.
    if not missing(FIXTURE_PAGE, ['Settings file "{file}": the file is not UTF-16 text']):
        failures.append('a message that differs in its literal text was taken as present')
    if missing('`Settings file "C:\\x\\korvaden.ini": the file is not UTF-8 text.`',
               ['Settings file "{file}": the file is not UTF-8 text']):
        failures.append('a varying part did not match the page\'s example text')
    for a, b, want in [('ab', 'ab', True), ('a' + ANY, 'abc', True), (ANY + 'c', 'ab', False),
                       ('a' + ANY + 'c', 'a' + ANY + 'd', False), ('a' + ANY, ANY + 'b', True),
                       ('', ANY, True), ('x', '', False)]:
        if meet(a, b) != want:
            failures.append(f'meet({a!r}, {b!r}) is not {want}')
    for failure in failures:
        print('FAILED:', failure)
    print('the checker works' if not failures else '')
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ['--self']:
        return self_check()
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        page = f.read()
    messages = read_catalogue(argv[2])
    absent = missing(page, messages)
    for message in absent:
        print(f'{argv[1]} lacks: {message}')
    print(f'{len(messages) - len(absent)} of {len(messages)} messages are on the page')
    return 1 if absent else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
