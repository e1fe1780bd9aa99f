#!/usr/bin/env python3
"""Checks what cardread prints against docs/record.schema.json, for the tests.

Usage: check_schema.py SCHEMA. Says "ready" once the schema is loaded, then
reads lines "DEF<TAB>JSON" from standard input, DEF being "record" (the schema itself) or a name under its $defs
("reader_info", "removed", "error", "health"), and answers each with one
line: "ok", or "invalid: " and why.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validators = {"record": Draft202012Validator(schema)}
    for name in schema.get("$defs", {}):
        # The definition with the schema's $defs beside it, so its own $refs resolve.
        validators[name] = Draft202012Validator({"$defs": schema["$defs"], "$ref": "#/$defs/" + name})
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    for raw in sys.stdin.buffer:
        line = raw.rstrip(b"\n")
        name, _, text = line.partition(b"\t")
        why = None
        validator = validators.get(name.decode("ascii", "replace"))
        if validator is None:
            why = "no definition named %r in the schema" % name
        else:
            try:
                # Strict: broken UTF-8 is no JSON text.
                instance = json.loads(text.decode("utf-8"))
            except ValueError as error:
                why = "not JSON: %s" % error
            else:
                errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
                if errors:
                    why = "; ".join("at /%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message)
                                    for e in errors[:3])
        out.write("ok\n" if why is None else "invalid: " + why.replace("\n", " ") + "\n")
        out.flush()


if __name__ == "__main__":
    main()
