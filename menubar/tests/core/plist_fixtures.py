#!/usr/bin/env python3
"""Agent property lists written by another writer (Python's plistlib), and the check that a file
our companion rewrote still holds every value it did not set, with the same type and value.

  plist_fixtures.py write <path> <xml|binary|xml-bom> <data folder> [every|odd|nul]
  plist_fixtures.py check <original> <rewritten> <install|port|start-at-login|none> [xml|binary]

"every" holds a value of every type; "odd" values that XML writers get wrong: dates before year
1000, -0.0 and carriage returns, and, in a binary file only, what XML cannot carry at all (control
characters, a date's fraction of a second); "nul", in a binary file only, a text with a NUL
character, which no writer of the companion's library carries. check prints each difference, and a rewritten file not
in the expected encoding (XML unless told), and exits 1 when there is one.
"""
import datetime
import plistlib
import sys


def every_type():
    return {
        "text": "caf\u00e9 <&> \U0001F52D \"quoted\" 'single'",
        "empty text": "",
        "yes": True,
        "no": False,
        "zero": 0,
        "thirty": 30,
        "minus five": -5,
        "minus one": -1,
        "int64 min": -(1 << 63),
        "int64 max": (1 << 63) - 1,
        "just past int64": 1 << 63,
        "uint64 max": (1 << 64) - 1,
        "real": 2.5,
        "pi": 3.141592653589793,
        "tiny": 1e-300,
        "negative real": -0.1,
        "largest real": 1.7976931348623157e308,
        "date": datetime.datetime(2024, 5, 6, 7, 8, 9),
        "before 1933": datetime.datetime(1900, 1, 1, 0, 0, 0),
        "after 2069": datetime.datetime(2100, 12, 31, 23, 59, 59),
        "year 3000": datetime.datetime(3000, 6, 1, 12, 0, 0),
        "year 1000": datetime.datetime(1000, 1, 1, 0, 0, 0),
        "data": bytes(range(256)),
        "empty data": b"",
        "empty array": [],
        "empty dictionary": {},
    }


# XML gets its carriage returns as character references: plistlib's writer turns them into line
# feeds, and a conforming reader would too.
CARRIAGE_RETURN = "\ue000"


def odd_values(encoding):
    values = {
        "year 999": datetime.datetime(999, 12, 31, 23, 59, 59),
        "year 1": datetime.datetime(1, 1, 1, 0, 0, 0),
        "negative zero": -0.0,
        "line ends": f"one{CARRIAGE_RETURN}\ntwo{CARRIAGE_RETURN}three\n",
    }
    if encoding == "binary":
        values["control characters"] = "bell \x07, escape \x1b, delete \x7f"
        values["fraction of a second"] = datetime.datetime(2024, 5, 6, 7, 8, 9, 500000)
    return values


def nul_values():
    return {"with a NUL": "before \x00 after", "text": "plain"}


def with_carriage_returns(value):
    if isinstance(value, str):
        return value.replace(CARRIAGE_RETURN, "\r")
    if isinstance(value, dict):
        return {key: with_carriage_returns(item) for key, item in value.items()}
    if isinstance(value, list):
        return [with_carriage_returns(item) for item in value]
    return value


def fixture(data_dir, values=None):
    plist = {
        "Label": "com.example.old",
        "ProgramArguments": ["/old/astrelo", "--debug"],
        "WorkingDirectory": "/old/work",
        "EnvironmentVariables": {
            "PORT": "9000",
            "DATA_DIR": data_dir,
            "NODE_ENV": "development",
            "TZ": "UTC",
        },
        "RunAtLoad": False,
        "KeepAlive": {"SuccessfulExit": False, "Crashed": True},
        "ThrottleInterval": 30,
        "StandardOutPath": "/tmp/out.log",
        "Values": values or every_type(),
        "Nested": {"list": [values or every_type(), [values or every_type(), [1, "two", 3.0]]],
                   "dictionary": values or every_type()},
    }
    plist.update(values or every_type())
    return plist


# The keys each operation of the companion sets; everything else must come back as it was.
SET_KEYS = {
    "install": {"Label", "ProgramArguments", "WorkingDirectory", "StandardOutPath", "StandardErrorPath"},
    "port": set(),
    "start-at-login": {"RunAtLoad"},
    "none": set(),
}
SET_ENVIRONMENT = {
    "install": {"NODE_ENV", "ASTRELO_RUNTIME_OPTIONS"},
    "port": {"PORT"},
    "start-at-login": set(),
    "none": set(),
}


def differences(path, want, got):
    if type(want) is not type(got):
        return [f"{path}: {type(want).__name__} {want!r} became {type(got).__name__} {got!r}"]
    if isinstance(want, dict):
        found = []
        for key in sorted(set(want) | set(got)):
            if key not in got:
                found.append(f"{path}/{key}: lost")
            elif key not in want:
                found.append(f"{path}/{key}: added")
            else:
                found += differences(f"{path}/{key}", want[key], got[key])
        return found
    if isinstance(want, list):
        if len(want) != len(got):
            return [f"{path}: {len(want)} items became {len(got)}"]
        return [d for i, (w, g) in enumerate(zip(want, got)) for d in differences(f"{path}[{i}]", w, g)]
    return [] if want == got else [f"{path}: {want!r} became {got!r}"]


def check(original_path, rewritten_path, operation, encoding="xml"):
    with open(original_path, "rb") as f:
        original = f.read()
    with open(rewritten_path, "rb") as f:
        rewritten = f.read()
    found = []
    if encoding == "xml" and not rewritten.startswith(b"<?xml"):
        found.append("the rewritten file is not an XML property list")
    if encoding == "binary" and not rewritten.startswith(b"bplist00"):
        found.append("the rewritten file is not a binary property list")
    want = plistlib.loads(original)
    got = plistlib.loads(rewritten)
    for key in SET_KEYS[operation] | {"EnvironmentVariables"}:
        want.pop(key, None)
        got.pop(key, None)
    found += differences("", want, got)
    want_environment = plistlib.loads(original)["EnvironmentVariables"]
    got_environment = plistlib.loads(rewritten).get("EnvironmentVariables", {})
    for key in SET_ENVIRONMENT[operation]:
        want_environment.pop(key, None)
        got_environment.pop(key, None)
    found += differences("/EnvironmentVariables", want_environment, got_environment)
    for line in found:
        print(line)
    return 1 if found else 0


def main(arguments):
    if arguments[0] == "write":
        path, encoding, data_dir = arguments[1:4]
        kind = arguments[4] if len(arguments) > 4 else "every"
        values = {"every": None, "odd": odd_values(encoding), "nul": nul_values()}[kind]
        plist = fixture(data_dir, values)
        if encoding == "binary":
            data = plistlib.dumps(with_carriage_returns(plist), fmt=plistlib.FMT_BINARY)
        else:
            data = plistlib.dumps(plist, fmt=plistlib.FMT_XML)
            data = data.replace(CARRIAGE_RETURN.encode(), b"&#13;")
            if encoding == "xml-bom":
                data = b"\xef\xbb\xbf" + data
        with open(path, "wb") as f:
            f.write(data)
        return 0
    if arguments[0] == "check":
        return check(*arguments[1:5])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
