#!/usr/bin/env python3
"""Checks that every message the program can show or print is in the
messages page (docs/messages.md), with what to do.

The messages come from the program's catalogue, as tests/docs/printmessages
prints it: one text a line, "name<TAB>pattern", its varying parts (a file
name, a number, the server's own text) written %1 .. %9 ({name} is taken
too), a line break as \n. Some texts are whole messages, others the parts
a message is built from (where in the settings file, a reason). A text is
on the page when it reads as the whole or a part of one of the page's code
spans (`...`): each varying part of the text matches any text there
without a double quote (the page writes `F`, `N`,
`HOST`, an example), and a span that ends with `...` (or `…`) stands for
every message that begins as it does (the page may cut a long message
short; a span cut right after its first words would stand for many). A
full stop at the end is not compared: the start-up box adds one to a
message that has none.

    messagescheck.py PAGE CATALOGUE     every text of CATALOGUE is on PAGE
    messagescheck.py PAGE --program P   the same for the catalogue program P prints
    messagescheck.py --self             the check finds a message missing from
                                        a fixture page, and finds no fault in
                                        a page that holds every message
"""
import re
import subprocess
import sys

ANY = '\0'    # stands for "any text" in both patterns
AROUND = '\1'  # the page's text around a part: anything at all


def from_catalogue(message):
    """A catalogue text as a pattern: its varying parts match anything, and
    it may stand within a longer text of the page."""
    pattern = re.sub(r'\{[^{}]*\}|%[1-9]', ANY, message)
    return AROUND + normalise(pattern) + AROUND


def from_page(span):
    """A code span of the page as a pattern: a ... at its end matches
    anything; elsewhere it is text, an example of a varying part."""
    span = span.strip()
    for cut in ('...', '…'):
        if span.endswith(cut):
            return span[:-len(cut)] + ANY
    return span


def normalise(pattern):
    pattern = re.sub(ANY + '+', ANY, pattern.strip())
    return pattern[:-1] if pattern.endswith('.') else pattern


NOT_IN_A_PART = set('"')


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
        new[0] = reach[0] and a[i - 1] in (ANY, AROUND)
        for j in range(1, m + 1):
            if a[i - 1] == AROUND:
                new[j] = reach[j] or new[j - 1]
            elif a[i - 1] == ANY:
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


def first_words(pattern):
    """The start of a message's first fixed text: it must be on the page as
    written, so that a short span that ends with ... (`SQL Error: ...`)
    does not stand for every message that begins with a varying part."""
    for chunk in pattern.replace(AROUND, ANY).split(ANY):
        if chunk.strip():
            return chunk.strip()[:20]
    return ''


def missing(page, messages):
    """The messages that no code span of the page reads as."""
    spans = [from_page(s) for s in code_spans(page)]
    spans = [s for s in spans if s.replace(ANY, '').strip()]
    out = []
    for message in messages:
        # The lines of a text of several lines may stand apart on the page.
        lines = [line for line in re.split(r'(?:\\[nr])+', message) if line.strip()]
        if not all(any(first_words(from_catalogue(line)) in span and meet(from_catalogue(line), span)
                       for span in spans)
                   for line in lines):
            out.append(message)
    return out


def catalogue_texts(text):
    """The patterns of a catalogue: "name<TAB>pattern" lines (a line
    without a tab is a pattern alone; # begins a comment)."""
    out = []
    for line in text.split('\n'):
        if not line.strip() or line.startswith('#'):
            continue
        out.append(line.split('\t', 1)[1] if '\t' in line else line)
    return out


FIXTURE_PAGE = """# Messages

| message | what to do |
|---|---|
| `Settings file "F": the file is not UTF-8 text` | save it as UTF-8 |
| `SQL Error: ...` | the server's own message |
| `N students were not copied: an id below 1 cannot be a site user's id (ids: NULL, -5, 0). ...` | give them ids |
| `Unknown option 'X'.`, `The option 'O' is given twice.` | correct the command line |
"""

FIXTURE_MESSAGES = [
    'Settings file "%1"',
    'the file is not UTF-8 text',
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
    # Each row left out in turn: a text of it is missing.
    for line in [l for l in FIXTURE_PAGE.split('\n') if l.startswith('| `')]:
        page = FIXTURE_PAGE.replace(line + '\n', '')
        if not missing(page, FIXTURE_MESSAGES):
            failures.append(f'the page without {line!r} was not found to lack a text')
    # A part is found within the longer message it is part of, but not
    # where only its first words are.
    if missing('`Settings file "F", line 3: the file is not UTF-8 text, truly`', ['the file is not UTF-8 text']):
        failures.append('a part within a longer message was not found')
    # A text of two lines: each line in a span of its own.
    two_lines = ['None found: %1 !\\n\\rUse LibraryLocation.']
    if missing('`None found: PATH !` (next: `Use LibraryLocation.`)', two_lines):
        failures.append('a text of two lines shown apart was not found')
    if not missing('`None found: PATH !`', two_lines):
        failures.append('a text of two lines was taken as present with its second line missing')
    if not missing('`the file is not UTF-8`', ['the file is not UTF-8 text']):
        failures.append('a text cut short without ... was taken as present')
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
    if len(argv) == 4 and argv[2] == '--program':
        run = subprocess.run([argv[3]], capture_output=True, text=True, encoding='utf-8')
        if run.returncode != 0 or not run.stdout.strip():
            print(f'{argv[3]} printed no catalogue: {run.stderr.strip() or run.returncode}')
            return 1
        catalogue = run.stdout
    elif len(argv) == 3:
        with open(argv[2], encoding='utf-8') as f:
            catalogue = f.read()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        page = f.read()
    messages = catalogue_texts(catalogue)
    absent = missing(page, messages)
    for message in absent:
        print(f'{argv[1]} lacks: {message}')
    print(f'{len(messages) - len(absent)} of {len(messages)} messages are on the page')
    return 1 if absent else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
