"""The release tools' command lines, read in one place so that each tool
answers alike: -h or --help prints a short usage to stdout and exits 0; an
unknown option, an option without its value or with another option in its
place, a missing argument, or a file named that is missing, not a regular
file (a folder where one is asked for) or over its cap prints the usage to
stderr and exits 2 before anything runs; a failure after that is one line
on stderr, never a traceback.

  tool = cli.Tool("example.py", "What the tool does, in a line.")
  check = tool.command("check", "what this command does", run_check)
  check.argument("file", metavar="FILE", check=cli.input_file(cap), help="the file to check")
  check.argument("--need", metavar="K", type=cli.count, default=1, help="...")
  sys.exit(tool.main(sys.argv[1:]))

run_check(args) returns the exit code, or raises cli.Error (one line, its
code) or OSError (one line, exit 1).
"""

import argparse
import errno
import os
import re
import stat
import sys

from .data import MAX_NEED, MIN_NEED, RULES, reason


class Error(Exception):
    """A failure told in one line; code is the exit code."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def count(text):
    """A number of signers needed, as an argument's type: written in digits
    with no leading zero, from MIN_NEED to MAX_NEED (the rules file's)."""
    if not (re.fullmatch(RULES["need"], text) and MIN_NEED <= int(text) <= MAX_NEED):
        raise argparse.ArgumentTypeError("not %s: %s" % (
            reason("need-range", least=MIN_NEED, most=MAX_NEED), ascii(text)))
    return int(text)


# A sha256 in hex, as the build record writes it.
SHA256 = dict(RULES["record"]["once"])["released-sha256"]


def sha256(text):
    """A sha256 in hex, as an argument's type."""
    if not re.fullmatch(SHA256, text):
        raise argparse.ArgumentTypeError("not a sha256 in hex: %s" % ascii(text[:80]))
    return text


def _kind(mode):
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISREG, "a file")):
        if test(mode):
            return kind
    return "not a file"


def cap_words(cap):
    """A cap in bytes as its words say it: 1 MiB, 64 KiB."""
    return "%d MiB" % (cap >> 20) if cap >> 20 else "%d KiB" % (cap >> 10)


def input_file(cap):
    """An argument's check: a regular file (links followed) of at most cap
    bytes, before anything opens it: a FIFO nobody writes or a device such
    as /dev/zero would hang its reader."""
    def check(path):
        try:
            mode = os.stat(path)
        except OSError as e:
            raise argparse.ArgumentTypeError(
                "no such file" if e.errno == errno.ENOENT else e.strerror or str(e))
        if not stat.S_ISREG(mode.st_mode):
            raise argparse.ArgumentTypeError("%s, not a regular file" % _kind(mode.st_mode))
        if mode.st_size > cap:
            raise argparse.ArgumentTypeError("it is %d bytes, over its cap of %s"
                                             % (mode.st_size, cap_words(cap)))
        return path
    return check


def input_folder(path):
    """An argument's check: a folder (links followed)."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise argparse.ArgumentTypeError(
            "no such folder" if e.errno == errno.ENOENT else e.strerror or str(e))
    if not stat.S_ISDIR(mode):
        raise argparse.ArgumentTypeError("%s, not a folder" % _kind(mode))
    return path


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        # An abbreviation would make "--on" mean --only.
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)
        self.commands = {}  # name: Command, for the tool's own usage

    def error(self, message):
        sys.stderr.write(self.format_usage())
        sys.stderr.write("%s: %s\n" % (self.prog, message))
        sys.exit(2)

    def format_help(self):
        if not self.commands:
            return super().format_help()
        lines = ["usage: %s COMMAND ..." % self.prog, self.description, ""]
        for command in self.commands.values():
            lines.append("  " + command.parser.format_usage().split(": ", 1)[1].strip())
            lines.append("      " + command.parser.description)
            lines += ["      %-24s %s" % row for row in command.rows]
        lines += ["", "%s COMMAND --help shows one command's usage." % self.prog]
        return "\n".join(lines) + "\n"


class Command:
    def __init__(self, parser):
        self.parser = parser
        self.rows = []
        self.checks = []

    def argument(self, *names, check=None, **options):
        """add_argument, remembered for the tool's usage. check (input_file
        or input_folder) is run on the value once the whole command line
        has parsed: a mistake in its form is told first."""
        action = self.parser.add_argument(*names, **options)
        label = ", ".join(action.option_strings) or action.metavar or action.dest
        if action.option_strings and action.nargs != 0:
            label += " " + (action.metavar or action.dest.upper())
        self.rows.append((label, action.help or ""))
        if check:
            self.checks.append((action, check))
        return action

    def check(self, args):
        """The files the command line names, in its order of arguments."""
        for action, check in self.checks:
            value = getattr(args, action.dest)
            if value is not None:
                try:
                    check(value)
                except argparse.ArgumentTypeError as e:
                    self.parser.error("argument %s: %s" % (
                        "/".join(action.option_strings) or action.metavar, e))


class Tool:
    def __init__(self, prog, summary):
        self.parser = _Parser(prog=prog, description=summary)
        self.subparsers = self.parser.add_subparsers(dest="command", metavar="COMMAND",
                                                     required=True, parser_class=_Parser)

    def command(self, name, summary, run):
        parser = self.subparsers.add_parser(name, help=summary, description=summary)
        command = self.parser.commands[name] = Command(parser)
        parser.set_defaults(run=run, command_line=command)
        return command

    def main(self, argv):
        args = self.parser.parse_args(argv)
        args.command_line.check(args)
        try:
            return args.run(args)
        except Error as e:
            print("%s: %s" % (self.parser.prog, e), file=sys.stderr)
            return e.code
        except OSError as e:
            where = (": " + ascii(e.filename)) if e.filename else ""
            print("%s: %s%s" % (self.parser.prog, e.strerror or e, where), file=sys.stderr)
            return 1


# A tool of one command (no COMMAND word) parses with this one.
Parser = _Parser
