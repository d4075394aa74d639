"""Reads a .docx back with python-docx and prints what it sees as JSON:
paragraphs with their style names and runs, tables as cell texts, the core
title and creator, and the footer's text."""
import json
import sys

import docx


def run_info(run):
    return {"text": run.text, "bold": bool(run.bold), "italic": bool(run.italic),
            "strike": bool(run.font.strike), "font": run.font.name or ""}


def main(path):
    d = docx.Document(path)
    out = {
        "paragraphs": [{"style": p.style.name, "text": p.text, "runs": [run_info(r) for r in p.runs]}
                       for p in d.paragraphs],
        "tables": [[[c.text for c in row.cells] for row in t.rows] for t in d.tables],
        "title": d.core_properties.title or "",
        "creator": d.core_properties.author or "",
        "footer": [p.text for s in d.sections for p in s.footer.paragraphs],
    }
    json.dump(out, sys.stdout)


main(sys.argv[1])
