#!/usr/bin/env python3
"""Fills a man page template from what cannot be allowed to drift from the programs:

  @ADMIN_COMMANDS@   every command of `kova-admin --help`, each with its own --help text
  @FILE_SETTINGS@    every settings-file name of src/config/SettingNames.h, described by the
                     README's settings tables (a name the README leaves out is still listed)
  @SENDER_SETTINGS@  the rows of the README's table of the sender program's settings
  @DATABASE_SETTINGS@ the README's table of the SMTP settings kept in the database

usage: make_man_page.py TEMPLATE OUTPUT --readme README.md --names SettingNames.h
                        [--admin PATH-OF-kova-admin]
"""
import argparse
import re
import subprocess


def roff_text(text):
    """Markdown cell text as roff: backslashes doubled, code spans bold, no line starting
    with a dot or a quote (roff would take it for a request)."""
    text = text.replace("\\", "\\\\")
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1).replace("-", "\\-") + "\\fR", text)
    text = text.replace("**", "")
    return text


def roff_line(line):
    line = line.replace("\\", "\\\\")
    if line.startswith(".") or line.startswith("'"):
        line = "\\&" + line
    return line


def setting_names(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*inline constexpr const char\* (k\w+) = "([^"]+)";', line)
            if m and not m.group(1).startswith("kDefault"):
                names.append(m.group(2))
    return names


def readme_tables(path):
    """[(header first cell, [(name, meaning)])] of every two-column table of the README."""
    tables, current = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith("|"):
                current = None
                continue
            cells = [c.strip() for c in line.strip("|").split("|")]
            if current is None:
                current = (cells[0], [])
                tables.append(current)
            elif set(cells[0]) <= set("-: ") or len(cells) < 2:
                continue
            else:
                current[1].append((cells[0].strip("`"), " | ".join(cells[1:])))
    return tables


def entries(rows):
    out = []
    for name, meaning in rows:
        out += [".TP", ".B " + roff_line(name), roff_text(meaning)]
    return "\n".join(out)


def file_settings(readme, names_path):
    names = setting_names(names_path)
    described = {}
    for header, rows in readme_tables(readme):
        if header in ("Name", "Settings-file name"):
            for name, meaning in rows:
                if name in names and name not in described:
                    described[name] = meaning
    rows = [(n, described.get(n, "See /usr/share/doc/kova-zozadu/README.md.")) for n in names]
    return entries(rows)


def table_rows(readme, header, known=None, want_known=True):
    rows = []
    for h, table in readme_tables(readme):
        if h == header:
            rows += [(n, m) for n, m in table if known is None or ((n in known) == want_known)]
    return rows


def admin_commands(admin):
    usage = subprocess.run([admin, "--help"], capture_output=True, text=True, check=True).stdout
    lines = usage.split("Commands:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    commands = []  # [(name, [summary lines])]
    for line in lines:
        m = re.match(r"  (\S+)", line)
        if m and (not commands or commands[-1][0] != m.group(1)):
            commands.append((m.group(1), [line.strip()]))
        elif commands:
            commands[-1][1].append(line.strip())
    out = []
    for name, summary in commands:
        help_text = subprocess.run([admin, name, "--help"], capture_output=True, text=True).stdout
        # "name ARGS    what it does": the arguments, then what it does, on one line.
        text = re.sub(r"\s{2,}", " - ", " ".join(summary), count=1)
        text = re.sub(r"\s{2,}", " ", text)
        out += [".TP", ".B " + roff_line(name), roff_line(text), ".RS", ".nf"]
        out += [roff_line(l) for l in help_text.rstrip("\n").splitlines()]
        out += [".fi", ".RE"]
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("template")
    p.add_argument("output")
    p.add_argument("--readme", required=True)
    p.add_argument("--names", required=True)
    p.add_argument("--admin")
    a = p.parse_args()
    with open(a.template, encoding="utf-8") as f:
        text = f.read()
    names = set(setting_names(a.names))
    parts = {
        "@FILE_SETTINGS@": lambda: file_settings(a.readme, a.names),
        "@SENDER_SETTINGS@": lambda: entries(table_rows(a.readme, "Settings-file name")),
        "@DATABASE_SETTINGS@": lambda: entries(table_rows(a.readme, "Name", names, False)),
        "@ADMIN_COMMANDS@": lambda: admin_commands(a.admin),
    }
    for marker, make in parts.items():
        if marker in text:
            text = text.replace(marker, make())
    with open(a.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
