"""Checks that each .docx named on the command line is a sound ZIP archive
whose every part is well-formed XML 1.0 beginning with the XML declaration.
Prints one JSON object: file name to a list of entry names, or to an error."""
import json
import sys
import zipfile
import xml.parsers.expat

DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def check(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            return "bad CRC in " + bad
        names = []
        for info in z.infolist():
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                return "date of %s is %r" % (info.filename, info.date_time)
            data = z.read(info)
            if not data.startswith(DECLARATION):
                return info.filename + " lacks the declaration line"
            parser = xml.parsers.expat.ParserCreate()
            try:
                parser.Parse(data, True)
            except xml.parsers.expat.ExpatError as e:
                return "%s: %s" % (info.filename, e)
            names.append(info.filename)
        return names


result = {}
for p in sys.argv[1:]:
    try:
        result[p] = check(p)
    except Exception as e:  # a broken archive
        result[p] = "%s: %s" % (type(e).__name__, e)
json.dump(result, sys.stdout)
