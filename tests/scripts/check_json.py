#!/usr/bin/env python3
"""Checks what quenmoor-scan writes against the JSON Schemas in schema/.

  check_json.py catalogue FILE
      FILE is a catalogue that validates against catalogue.schema.json.
  check_json.py events FILE [--catalogue FILE] [--exit-code N]
      FILE holds the lines of quenmoor-scan --events: each validates against
      events.schema.json, and together they keep the stream's rules ("done"
      last and exactly once, each module started before it is finished, the
      count of finished modules going up by one). With --catalogue, every
      finished module is in the catalogue exactly as its event carries it;
      with --exit-code, "done" says the exit code the program ended with.
  check_json.py scan --runner WINE_RUN --scanner EXE --fixtures DIR
      Stages fixture plug-ins that scan fine, crash, hang, are a shell or no
      plug-in at all, runs the scanner with --events on them as a host does
      (its standard output a pipe read line by line), and checks its exit
      code, the stream and the catalogue it wrote.

The schemas allow keys they do not name, as readers of the catalogue ignore
them; the checks here hold this client's own output to exactly the keys the
schemas name. Works with jsonschema 4.10 (Debian 12) and later. Exits with 0
when everything holds, 1 with the faults on standard error otherwise.
"""

import argparse
import collections
import copy
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

import jsonschema

SCHEMA_DIR = pathlib.Path(__file__).resolve().parent.parent.parent / "schema"


class Faults:
    """The faults found, each with where it was found."""

    def __init__(self):
        self.found = []

    def add(self, where, text):
        self.found.append(f"{where}: {text}")

    def check(self, holds, where, text):
        if not holds:
            self.add(where, text)
        return holds


def strict(schema):
    """The schema with every object that names its keys closed to others;
    one whose keys the schemas it combines name (allOf) is left as it is."""
    schema = copy.deepcopy(schema)

    def close(node):
        if isinstance(node, dict):
            if (node.get("type") == "object" and "properties" in node and "additionalProperties" not in node
                    and "allOf" not in node):
                node["additionalProperties"] = False
            for value in node.values():
                close(value)
        elif isinstance(node, list):
            for value in node:
                close(value)

    close(schema)
    return schema


def load_schemas():
    """Validators of the catalogue and of one event, each schema under its
    file's URI, so that the events' references into the catalogue schema
    resolve as they do for any tool that reads the files."""
    schemas = {}
    for name in ("catalogue", "events"):
        path = SCHEMA_DIR / f"{name}.schema.json"
        schema = strict(json.loads(path.read_text(encoding="utf-8")))
        schema["$id"] = path.as_uri()
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[name] = schema
    try:
        import referencing
        import referencing.jsonschema

        registry = referencing.Registry().with_resources(
            (schema["$id"], referencing.jsonschema.DRAFT202012.create_resource(schema)) for schema in schemas.values())

        def validator(schema):
            return jsonschema.Draft202012Validator(schema, registry=registry)
    except ImportError:  # jsonschema before 4.18
        store = {schema["$id"]: schema for schema in schemas.values()}

        def validator(schema):
            resolver = jsonschema.RefResolver.from_schema(schema, store=store)
            return jsonschema.Draft202012Validator(schema, resolver=resolver)

    return validator(schemas["catalogue"]), validator(schemas["events"])


def schema_faults(validator, document, where, faults):
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        at = "".join(f"[{p!r}]" for p in error.absolute_path)
        faults.add(f"{where}{at}", error.message)


def read_json(path, faults):
    try:
        return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        faults.add(str(path), f"cannot be read as JSON: {e}")
        return None


def check_catalogue(catalogue, validator, where, faults):
    schema_faults(validator, catalogue, where, faults)
    if isinstance(catalogue, dict) and isinstance(catalogue.get("modules"), list):
        paths = [m.get("path", "").lower() for m in catalogue["modules"] if isinstance(m, dict)]
        faults.check(len(set(paths)) == len(paths), where, "two entries for one path")


def parse_lines(text, where, faults):
    """The events of a stream's text, each line one JSON object."""
    events = []
    if text and not faults.check(text.endswith("\n"), where, "the last line has no line feed"):
        text += "\n"
    for number, line in enumerate(text.split("\n")[:-1], 1):
        try:
            event = json.loads(line)
        except ValueError as e:
            faults.add(f"{where} line {number}", f"not JSON: {e}: {line[:200]!r}")
            continue
        faults.check(isinstance(event, dict), f"{where} line {number}", "not an object")
        events.append((number, event))
    return events


def check_events(events, validator, where, faults, exit_code=None, catalogue=None):
    """The events against the schema and the stream's rules; returns the done
    event, or None when there is not exactly one."""
    planned = None
    started = {}  # index: path
    finished = {}  # index: module
    dones = []
    for position, (number, event) in enumerate(events):
        at = f"{where} line {number}"
        schema_faults(validator, event, at, faults)
        if not isinstance(event, dict):
            continue
        kind = event.get("event")
        if dones:
            faults.add(at, f"\"{kind}\" after \"done\"")
        if kind == "planned":
            faults.check(planned is None, at, "a second \"planned\"")
            faults.check(not started, at, "\"planned\" after a module started")
            planned = event
        elif kind == "started":
            index = event.get("index")
            faults.check(planned is not None, at, "a module started before \"planned\"")
            faults.check(index not in started, at, f"index {index} started twice")
            if planned is not None and isinstance(index, int):
                faults.check(index < planned.get("toScan", 0), at, f"index {index} beyond toScan")
            started[index] = event.get("path")
        elif kind == "finished":
            index = event.get("index")
            module = event.get("module")
            faults.check(index in started, at, f"index {index} finished but never started")
            faults.check(index not in finished, at, f"index {index} finished twice")
            faults.check(event.get("done") == len(finished) + 1, at,
                         f"done is {event.get('done')}, but this is finished module {len(finished) + 1}")
            if planned is not None:
                faults.check(event.get("toScan") == planned.get("toScan"), at,
                             f"toScan {event.get('toScan')} where \"planned\" said {planned.get('toScan')}")
            if isinstance(module, dict) and index in started:
                faults.check(module.get("path") == started[index], at,
                             f"module {module.get('path')!r} where index {index} started {started[index]!r}")
            finished[index] = module
        elif kind == "done":
            dones.append(event)
            faults.check(position == len(events) - 1, at, "\"done\" is not the last event")
    if not faults.check(len(dones) == 1, where, f"{len(dones)} \"done\" events, not exactly one"):
        return None
    done = dones[0]
    code = done.get("exitCode")
    if exit_code is not None:
        faults.check(code == exit_code, where, f"\"done\" says exit code {code}, the program ended with {exit_code}")
    counts = done.get("counts") if isinstance(done.get("counts"), dict) else {}
    # A run that went to its end without failing scanned every module it
    # planned, and its counts are the modules kept and scanned.
    if code in (0, 1) and not done.get("cancelled") and planned is not None:
        faults.check(len(finished) == planned.get("toScan"), where,
                     f"{len(finished)} modules finished of {planned.get('toScan')} planned")
        faults.check(sum(counts.values()) == planned.get("kept", 0) + len(finished), where,
                     f"counts add up to {sum(counts.values())}, not to the {planned.get('kept')} kept and "
                     f"{len(finished)} scanned")
        faults.check(code == (1 if any(outcome_fails(o) for o in counts) else 0), where,
                     f"exit code {code} for counts {counts}")
    if catalogue is not None and isinstance(catalogue.get("modules"), list):
        entries = {m.get("path", "").lower(): m for m in catalogue["modules"] if isinstance(m, dict)}
        for index, module in finished.items():
            if isinstance(module, dict):
                held = entries.get(module.get("path", "").lower())
                faults.check(held == module, where,
                             f"finished module {index} ({module.get('path')}) is not as the catalogue holds it")
    return done


def outcome_fails(outcome):
    return outcome not in ("ok", "not-a-plugin", "unsupported-machine", "not-x86", "skipped")


def windows_path(path):
    """The path as a Windows program under Wine names it."""
    return "Z:" + str(path).replace("/", "\\")


# The fixtures a scan stages: file name, fixture DLL (None: a file that is no
# module), its configuration, and the outcome its entry must have.
SCAN_FIXTURES = [
    ("good.dll", "fx_effect", "name=Good\n", "ok"),
    ("fpu.dll", "fx_effect", "name=Unmasks\nfpu=unmask\n", "ok"),
    ("shell.dll", "fx_effect",
     "category=10\nshell=0000000A Alpha\nshell=0000000B Beta\ncrash=entry\nonly=0000000B\n", "ok"),
    ("crash.dll", "fx_effect", "crash=entry\n", "crash"),
    ("hang.dll", "fx_effect", "hang=entry\n", "hang"),
    ("noentry.dll", "fx_noentry", "", "not-a-plugin"),
    ("readme.dll", None, "not a module", "not-a-plugin"),
    ("needs.dll", "fx_needsdependency", "", "missing-dependency"),
]


def run_scan(args, catalogue_validator, events_validator, faults):
    work = pathlib.Path(tempfile.mkdtemp(prefix="check_json."))
    try:
        plugins = work / "plugins"
        plugins.mkdir()
        for name, fixture, config, _ in SCAN_FIXTURES:
            if fixture is None:
                (plugins / name).write_text(config)
                continue
            shutil.copyfile(pathlib.Path(args.fixtures) / f"{fixture}.dll", plugins / name)
            if config:
                (plugins / name).with_suffix(".cfg").write_text(config)
        catalogue_path = work / "catalogue.json"
        command = [args.runner, args.scanner, "--events", "--catalogue", windows_path(catalogue_path),
                   "--timeout", "3", "--jobs", "2", windows_path(plugins)]
        # Standard output is read line by line as it comes, standard error
        # beside it, as a host reads them.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        errors = []
        reader = threading.Thread(target=lambda: errors.append(process.stderr.read()))
        reader.start()
        watchdog = threading.Timer(240, process.kill)
        watchdog.start()
        lines = []
        for line in process.stdout:
            lines.append(line)
        code = process.wait()
        watchdog.cancel()
        reader.join()
        stream = b"".join(lines).decode("utf-8", errors="replace")
        talk = b"".join(errors).decode("utf-8", errors="replace")
        faults.check(code == 1, "quenmoor-scan", f"exit code {code}, not 1")
        faults.check("\nCatalogue: " in "\n" + talk, "quenmoor-scan",
                     "standard error lacks the \"Catalogue:\" line")
        events = parse_lines(stream, "standard output", faults)
        catalogue = read_json(catalogue_path, faults)
        if catalogue is not None:
            check_catalogue(catalogue, catalogue_validator, "catalogue", faults)
        done = check_events(events, events_validator, "standard output", faults, exit_code=code,
                            catalogue=catalogue)
        if done is not None:
            faults.check(done.get("catalogue", "").lower() == windows_path(catalogue_path).lower(), "done",
                         f"catalogue {done.get('catalogue')!r}")
            faults.check(done.get("cancelled") is False, "done", "cancelled")
        if isinstance(catalogue, dict) and isinstance(catalogue.get("modules"), list):
            outcomes = {m.get("path", "").rsplit("\\", 1)[-1]: m.get("outcome") for m in catalogue["modules"]}
            for name, _, _, outcome in SCAN_FIXTURES:
                faults.check(outcomes.get(name) == outcome, "catalogue",
                             f"{name} is {outcomes.get(name)!r}, not {outcome!r}")
            if done is not None:
                faults.check(done.get("counts") == dict(collections.Counter(outcomes.values())), "done",
                             f"counts {done.get('counts')} where the catalogue holds {outcomes}")
        if faults.found:
            faults.add("standard output was", "\n" + stream)
            faults.add("standard error was", "\n" + talk)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    catalogue = commands.add_parser("catalogue")
    catalogue.add_argument("file")
    events = commands.add_parser("events")
    events.add_argument("file")
    events.add_argument("--catalogue")
    events.add_argument("--exit-code", type=int)
    scan = commands.add_parser("scan")
    scan.add_argument("--runner", required=True, help="runs a Windows program: the build's wine-run")
    scan.add_argument("--scanner", required=True, help="quenmoor-scan.exe")
    scan.add_argument("--fixtures", required=True, help="the build's folder of fixture plug-ins")
    args = parser.parse_args()

    faults = Faults()
    catalogue_validator, events_validator = load_schemas()
    if args.command == "catalogue":
        document = read_json(args.file, faults)
        if document is not None:
            check_catalogue(document, catalogue_validator, args.file, faults)
    elif args.command == "events":
        document = read_json(args.catalogue, faults) if args.catalogue else None
        if document is not None:
            check_catalogue(document, catalogue_validator, args.catalogue, faults)
        text = pathlib.Path(args.file).read_text(encoding="utf-8")
        check_events(parse_lines(text, args.file, faults), events_validator, args.file, faults,
                     exit_code=args.exit_code, catalogue=document)
    else:
        run_scan(args, catalogue_validator, events_validator, faults)
    for fault in faults.found:
        print(fault, file=sys.stderr)
    if not faults.found:
        print("ok")
    return 1 if faults.found else 0


if __name__ == "__main__":
    sys.exit(main())
