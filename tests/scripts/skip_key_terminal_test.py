#!/usr/bin/env python3
"""The skip key typed into a real terminal: quenmoor-scan runs under Wine on
a pseudo-terminal, as in a user's terminal window, over three plug-ins in
path order on one server, the middle one hanging in its entry point. Once
the progress line names the key and the plug-in that hangs, the test types
"s": the module is skipped, the one after it is scanned, the run ends with 0,
the closing table lists the skipped module and the catalogue holds the other
two. A second run scans the skipped module again and skips it the same way.

  skip_key_terminal_test.py --runner WINE_RUN --scanner EXE --fixtures DIR

Exits with 0 when everything holds, 1 with the faults on standard error.
"""

import argparse
import fcntl
import json
import os
import pathlib
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

# How long a run may take before the test gives up on it: a deadline, not
# a pause; every wait ends as soon as the text it waits for arrives.
RUN_LIMIT = 120
# Control sequences of the terminal and of Wine's console, taken out of
# what the test reads.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def windows_path(path):
    """The path as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\")


class Terminal:
    """A program on a pseudo-terminal of 200 columns: what it writes, read
    as it comes, and keys typed into it."""

    def __init__(self, command):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.text = b""
        self.ended = False
        self.deadline = time.monotonic() + RUN_LIMIT

    def read_until(self, holds):
        """Reads until holds(text) or the program ends or the deadline;
        returns whether it held."""
        while not holds(self.plain()) and not self.ended:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                return False
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
            self.text += chunk
        return holds(self.plain())

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self):
        """Reads to the end; the program's exit code, None when it did not end."""
        self.read_until(lambda _: False)
        try:
            return self.process.wait(timeout=max(1, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        finally:
            os.close(self.master)

    def plain(self):
        """What was written, without control sequences, one line per line
        however the terminal ended it."""
        text = ESCAPES.sub(b"", self.text).replace(b"\r", b"\n").decode("utf-8", errors="replace")
        return re.sub("\n+", "\n", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runner", required=True, help="runs a Windows program: the build's wine-run")
    parser.add_argument("--scanner", required=True, help="quenmoor-scan.exe")
    parser.add_argument("--fixtures", required=True, help="the folder of the fixture plug-ins")
    args = parser.parse_args()
    faults = []
    work = pathlib.Path(tempfile.mkdtemp(prefix="skip_key."))
    try:
        plugins = work / "plugins"
        plugins.mkdir()
        for name, config in (("a-good", "name=Good\n"), ("b-hang", "hang=entry\n"), ("c-later", "name=Later\n")):
            shutil.copyfile(pathlib.Path(args.fixtures) / "fx_effect.dll", plugins / f"{name}.dll")
            (plugins / f"{name}.cfg").write_text(config)
        hang = windows_path(plugins / "b-hang.dll")
        catalogue = work / "catalogue.json"
        # A minute's timeout: only the key ends the hang this soon.
        command = [args.runner, args.scanner, "--catalogue", windows_path(catalogue), "--timeout", "60",
                   "--jobs", "1", windows_path(plugins)]
        for run, to_scan in ((1, 3), (2, 1)):
            terminal = Terminal(command)
            shown = terminal.read_until(lambda text: f"(s skips) {hang}" in text)
            if shown:
                terminal.type(b"s")
            code = terminal.finish()
            text = terminal.plain()
            checks = [
                (shown, "the progress line never named the skip key and the plug-in that hangs"),
                (code == 0, f"exit code {code}, not 0"),
                (f"3 modules found, {to_scan} to scan" in text, f"it did not plan to scan {to_scan}"),
                (re.search(re.escape(f"skipped {hang}: skipped after ") + r"[0-9.]+ s", text),
                 "no line says the module was skipped"),
                (f"Skipped (the catalogue keeps what it had for them):\n  {hang}\n" in text,
                 "the closing table does not list the skipped module"),
            ]
            try:
                modules = json.loads(catalogue.read_text())["modules"]
                outcomes = {m["path"].rsplit("\\", 1)[-1]: m["outcome"] for m in modules}
            except (OSError, ValueError, KeyError, TypeError) as error:
                outcomes = {"unreadable": str(error)}
            checks.append((outcomes == {"a-good.dll": "ok", "c-later.dll": "ok"},
                           f"the catalogue holds {outcomes}, not the two others alone"))
            for holds, fault in checks:
                if not holds:
                    faults.append(f"run {run}: {fault}")
            if any(not holds for holds, _ in checks):
                faults.append(f"run {run}: the terminal showed:\n{text}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
