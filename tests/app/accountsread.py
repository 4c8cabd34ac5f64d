#!/usr/bin/env python3
"""Reads an accounts file as a spreadsheet program's import would, with
Python's csv module (semicolons, RFC 4180 quoting, UTF-8 with a byte-order
mark), and prints its rows for the test that made it: the cells of a row
joined by U+001F, the rows by U+001E, so that a line break inside a cell
stays a line break.

    accountsread.py FILE
"""
import csv
import io
import sys

with open(sys.argv[1], encoding='utf-8', newline='') as f:
    text = f.read()
if not text.startswith('\ufeff'):
    sys.exit('no byte-order mark')
rows = list(csv.reader(io.StringIO(text[1:], newline=''), delimiter=';', strict=True))
sys.stdout.write('\x1e'.join('\x1f'.join(row) for row in rows))
