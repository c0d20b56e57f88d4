#!/usr/bin/env python3
"""Checks that each tool's --help and its manual page tell the same: the commands of ccr and
the options in each command's usage lines, every tool's options, and its exit statuses.
    manpages_test.py MANDIR CCR QALMSGC QALREFD"""
import re
import subprocess
import sys

mandir, ccr, qalmsgc, qalrefd = sys.argv[1:5]
faults = []


def help_text(*argv):
    # Some commands give their usage on standard error; both streams count.
    r = subprocess.run(argv, capture_output=True, text=True)
    return r.stdout + r.stderr


def sections(page):
    """The page's sections by name, as text with roff escapes for the minus and the
    backslash undone."""
    text = open(f"{mandir}/{page}").read().replace("\\-", "-").replace("\\(rs", "\\")
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


def entries(lines):
    """The .TP entries of a section: (tag line, whole entry text)."""
    result, tag, body = [], None, []
    it = iter(lines)
    for line in it:
        if line.startswith(".TP"):
            if tag is not None:
                result.append((tag, "\n".join(body)))
            tag = next(it, "")
            body = [tag]
        elif tag is not None:
            body.append(line)
    if tag is not None:
        result.append((tag, "\n".join(body)))
    return result


def long_options(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


def exit_statuses(text):
    m = re.search(r"[Ee]xit status:?(.*)", text, re.S)
    return set(re.findall(r"(?:^|[:,]|\n)\s*([0-9]) ", m.group(1))) if m else set()


def compare(what, in_help, in_page):
    if in_help != in_page:
        faults.append(f"{what}: --help has {sorted(in_help)}, the page {sorted(in_page)}")


# ccr: its commands, and each command's usage options within that command's entry.
page = sections("ccr.1")
top = help_text(ccr, "--help")
listed = top.split("commands:\n", 1)[1].split("\n\n", 1)[0]
commands = [line.split()[0] for line in listed.splitlines() if line.strip()]
documented = {}
for tag, body in entries(page["COMMANDS"]):
    documented[tag.split()[1]] = body
compare("ccr commands", set(commands), set(documented))
for cmd in commands:
    if cmd == "help" or cmd not in documented:
        continue
    usage = [l for l in help_text(ccr, cmd, "--help").splitlines()
             if l.startswith("usage:") or l.startswith("       ccr")]
    if not usage:
        faults.append(f"ccr {cmd} --help gives no usage line")
    options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", " ".join(usage)))
    missing = {o for o in options if o not in documented[cmd]}
    if missing:
        faults.append(f"ccr.1 does not mention {sorted(missing)} under {cmd}")
outside = top.replace(listed, "")
compare("ccr options", long_options(outside),
        long_options("\n".join(t for t, _ in entries(page["OPTIONS"]))))
compare("ccr exit statuses", exit_statuses(top), set(re.findall(r"^\.B ([0-9])$",
        "\n".join(page["EXIT STATUS"]), re.M)))

# qalmsgc and qalrefd: their options and exit statuses.
for tool, path, man in (("qalmsgc", qalmsgc, "qalmsgc.1"), ("qalrefd", qalrefd, "qalrefd.8")):
    page = sections(man)
    text = help_text(path, "--help")
    in_help = long_options("\n".join(l for l in text.splitlines()
                                     if l.lstrip().startswith("-")))
    compare(f"{tool} options", in_help,
            long_options("\n".join(t for t, _ in entries(page["OPTIONS"]))))
    synopsis = long_options("\n".join(page["SYNOPSIS"]))
    usage = long_options("\n".join(l for l in text.splitlines()
                                   if l.startswith("usage:") or l.startswith("      ")))
    compare(f"{tool} synopsis", usage, synopsis)
    compare(f"{tool} exit statuses", exit_statuses(text),
            set(re.findall(r"^\.B ([0-9])$", "\n".join(page["EXIT STATUS"]), re.M)))

if faults:
    print("\n".join(faults))
    print("(the pages are man/*.in; a command is a .TP entry under COMMANDS of man/ccr.1.in)")
    sys.exit(1)
print(f"ccr: {len(commands)} commands; qalmsgc, qalrefd: options and exit statuses agree")
