"""Faults a test asks for, from "fixture-faults.json" in the data folder.

The file is read again at every start of a command and at every request, so
a test may write, change or remove it while a service runs:

    {
      "commands":     {"<command>": {"sleep": <seconds>, "exit": <code>}},
      "announcement": "silence" | "<a first line printed in place of the port>",
      "operations":   {"<operation>": {"delay": <seconds>, "death": true,
                                       "status": <HTTP status>, "error": <any JSON>,
                                       "body": "<the whole reply body>"}},
      "runs":         {"<run id>": <the "config" of its content>}
    }

A command sleeps, then exits with its code before doing anything. With
"silence" the service announces nothing and keeps running until its input
ends. An operation waits its delay, then the service dies without answering
("death"), or answers the body as given ("body"), or {"error": ...} in place
of the operation's result ("error"), with the status (default 200).
"serve" also takes "grandchild": true (it starts a long sleep and writes its
process id to "grandchild.pid" of the query cache) and "ignore_input": true
(it keeps serving after its input ends). "content" answers a reference of
kind "run" whose id "runs" lists with that config.
"""

import json
from pathlib import Path

FILE = "fixture-faults.json"


def read(data: Path) -> dict:
    path = data / FILE
    if not path.is_file():
        return {}
    return json.loads(path.read_text(encoding="utf-8"))


def command(data: Path, name: str) -> dict:
    return read(data).get("commands", {}).get(name, {})


def announcement(data: Path):
    return read(data).get("announcement")


def operation(data: Path, name: str) -> dict:
    return read(data).get("operations", {}).get(name, {})


def runs(data: Path) -> dict:
    return read(data).get("runs", {})
