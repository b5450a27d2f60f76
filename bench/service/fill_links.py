#!/usr/bin/env python3
"""Fills a link database made by snipwise-service with COUNT links, by
SQLite's bulk path: one transaction, one prepared INSERT run for every row.

    fill_links.py DB_PATH COUNT

Link i has the code "b" followed by i in six base-62 digits (random_links.lua
draws the same codes) and the long URL https://example.org/fill/<i>/...
"""
import sqlite3
import sys

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def code_of(i):
    digits = ""
    for _ in range(6):
        digits = ALPHABET[i % 62] + digits
        i //= 62
    return "b" + digits


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA cache_size=-1048576")  # 1 GiB: the URL index takes random inserts
    with db:
        db.executemany(
            "INSERT INTO links(code, long_url) VALUES(?, ?)",
            ((code_of(i), f"https://example.org/fill/{i}/a/longer/path?query={i}")
             for i in range(count)))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


if __name__ == "__main__":
    main()
