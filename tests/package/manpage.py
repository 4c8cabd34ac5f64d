#!/usr/bin/env python3
"""Checks the manual page korvaden(1) against the program and its example:

- the options of `korvaden --help` are the options the page describes (in
  MODES and OPTIONS), and each long one is in its SYNOPSIS;
- the exit codes `--help` names are those of the page's EXIT STATUS;
- the keys and sections of korvaden.ini.example are those of its SETTINGS
  FILE section;
- it renders without a warning (groff -ww, and man --warnings).

    manpage.py PROGRAM MANPAGE EXAMPLE
    manpage.py --self MANPAGE EXAMPLE    the checks find an option, exit code
                                         or key missing on either side
"""
import os
import re
import shutil
import subprocess
import sys


def sections(man):
    """The page's sections: name -> list of lines."""
    result, name = {}, None
    for line in man.split('\n'):
        m = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', line)
        if m:
            name = m.group(1).strip()
            result[name] = []
        elif name:
            result[name].append(line)
    return result


def plain(roff):
    """A roff line without its macro and font escapes: '\\-' is '-'."""
    text = re.sub(r'^\.[A-Z]+\s*', '', roff)
    text = text.replace('\\-', '-').replace('"', ' ')
    return re.sub(r'\\f[BIRP]', '', text)


def tagged(lines):
    """The tags of the .TP paragraphs: the line after each .TP."""
    return [plain(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line.strip() == '.TP']


def help_options(text):
    options = set()
    for line in text.split('\n'):
        m = re.match(r'^\s+((?:-[\w-]+(?:,\s*)?)+)', line)
        if m:
            options |= set(re.findall(r'-[\w-]+', m.group(1)))
    return options


def help_exit_codes(text):
    return set(re.findall(r'(?<![\w.])(\d+) \(', text))


def example_keys(text):
    keys = set(re.findall(r'^;?\s*([A-Z][A-Za-z]+)\s*=', text, re.M))
    return keys, set(re.findall(r'^\[(\w+)\]', text, re.M))


def problems(help_text, man, example):
    found = []
    s = sections(man)
    for name in ('NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'SETTINGS FILE', 'EXIT STATUS',
                 'FILES', 'ENVIRONMENT', 'EXAMPLES', 'SEE ALSO'):
        if name not in s:
            found.append(f'the page has no section {name}')
    described = set()
    for name in ('MODES', 'OPTIONS'):
        for tag in tagged(s.get(name, [])):
            described |= set(re.findall(r'(?<![\w-])(--?[a-z][\w-]*)', tag))
    offered = help_options(help_text)
    for option in sorted(offered - described):
        found.append(f'--help offers {option}, the page does not describe it')
    for option in sorted(described - offered):
        found.append(f'the page describes {option}, --help does not offer it')
    synopsis = plain('\n'.join(s.get('SYNOPSIS', [])))
    for option in sorted(o for o in offered if o.startswith('--')):
        if not re.search(r'(?<![\w-])' + re.escape(option) + r'(?![\w-])', synopsis):
            found.append(f'{option} is not in the SYNOPSIS')
    codes = {t.strip() for t in tagged(s.get('EXIT STATUS', []))}
    told = help_exit_codes(help_text)
    for code in sorted(told - codes):
        found.append(f'--help names exit code {code}, the page does not')
    for code in sorted(codes - told):
        found.append(f'the page names exit code {code}, --help does not')
    keys, groups = example_keys(example)
    settings = s.get('SETTINGS FILE', [])
    page_keys = {t.strip() for t in tagged(settings)}
    for key in sorted(keys - page_keys):
        found.append(f'the example has the key {key}, the page does not')
    for key in sorted(page_keys - keys):
        found.append(f'the page has the key {key}, the example does not')
    page_text = plain('\n'.join(settings))
    for group in sorted(groups):
        if f'[{group}]' not in page_text:
            found.append(f'the example has the section [{group}], the page does not')
    return found


def render_warnings(path):
    found = []
    run = subprocess.run(['groff', '-ww', '-z', '-man', path], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr.strip():
        found.append(f'groff -ww -z -man: {run.stderr.strip() or "exit code %d" % run.returncode}')
    if shutil.which('man'):
        env = dict(os.environ, MANWIDTH='80', LC_ALL='C.UTF-8')
        run = subprocess.run(['man', '--warnings', '-E', 'UTF-8', '-l', path], capture_output=True,
                             text=True, env=env)
        if run.returncode != 0 or run.stderr.strip():
            found.append(f'man --warnings: {run.stderr.strip() or "exit code %d" % run.returncode}')
    return found


def self_check(man, example):
    """The same checks on a --help and a page each with something left out."""
    help_text = ('Usage: korvaden [options]\n'
                 '  --copy             Copy, exit with 0 (complete),\n'
                 '                     1 (could not start), 2 (stopped), 3 (left out),\n'
                 '                     4 (not run) or 5 (held back).\n'
                 '  --preview          Preview.\n  --edit-settings    Edit.\n'
                 '  --check            Check.\n  --setup            Setup.\n'
                 '  --keep-going       Keep going.\n  --accounts <file>  Accounts.\n'
                 '  --allow-removals <n>\n                     Allow.\n'
                 '  --allow-updates <n>\n                     Allow.\n'
                 '  --adopt            Adopt.\n  --quiet            Quiet.\n'
                 '  --schedule <HH:MM> Schedule.\n  --schedule-status  Status.\n'
                 '  --unschedule       Unschedule.\n  --notify-test      Test mail.\n'
                 '  --settings <file>  Settings.\n  --log <file>       Log.\n'
                 '  -h, --help         Help.\n  -v, --version      Version.\n')
    expected_clean = problems(help_text, man, example)
    if expected_clean:
        return ['the fixture --help does not match the page: ' + '; '.join(expected_clean)]
    cases = [
        ('an option only in --help', help_text + '  --dry-run          New.\n', man, example,
         ['--help offers --dry-run, the page does not describe it',
          '--dry-run is not in the SYNOPSIS']),
        ('an option only in the page', help_text.replace('  --preview          Preview.\n', ''),
         man, example, ['the page describes --preview, --help does not offer it']),
        ('an exit code only in --help', help_text.replace('5 (held back)', '5 (held back), 6 (new)'),
         man, example, ['--help names exit code 6, the page does not']),
        ('a key only in the example', help_text, man, example + '\n[lock]\n;WaitSeconds = 10\n',
         ['the example has the key WaitSeconds, the page does not',
          'the example has the section [lock], the page does not']),
        ('a section only in the example', help_text, man, example + '\n[lock]\n',
         ['the example has the section [lock], the page does not']),
        ('a key only in the page', help_text, man, re.sub(r'^;?WriteTimeout.*$', '', example, flags=re.M),
         ['the page has the key WriteTimeout, the example does not']),
    ]
    failures = []
    for what, h, m, e, expected in cases:
        got = problems(h, m, e)
        if got != expected:
            failures.append(f'{what}: found {got}, expected {expected}')
    return failures


def main(argv):
    if len(argv) == 4 and argv[1] == '--self':
        man = open(argv[2], encoding='utf-8').read()
        example = open(argv[3], encoding='utf-8').read()
        failures = self_check(man, example)
        for f in failures:
            print('FAILED:', f)
        if not failures:
            print('the checks find an option, exit code, key or section on one side only')
        return 1 if failures else 0
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    program, page, example_path = argv[1:]
    run = subprocess.run([program, '--help'], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        print(f'{program} --help exited with {run.returncode}: {run.stderr}')
        return 1
    man = open(page, encoding='utf-8').read()
    example = open(example_path, encoding='utf-8').read()
    found = problems(run.stdout, man, example) + render_warnings(page)
    for p in found:
        print('FAILED:', p)
    if found:
        return 1
    print(f'{os.path.basename(page)}: the options, exit codes and keys of --help and the example; '
          'renders without warnings')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
