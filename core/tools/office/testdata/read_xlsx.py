"""Reads workbooks with openpyxl and prints what it found as JSON:
sheets, cell values and styles, merges, freeze panes, tables, validations,
auto filters, defined names and charts."""
import json
import sys

import openpyxl


def colour(c):
    if c is None or c.type != "rgb" or c.rgb is None:
        return None
    return str(c.rgb)[-6:]


def cell_info(cell):
    f = cell.font
    return {
        "value": cell.value if not hasattr(cell.value, "isoformat") else cell.value.isoformat(),
        "type": cell.data_type,
        "format": cell.number_format,
        "bold": bool(f.b),
        "italic": bool(f.i),
        "size": f.sz,
        "color": colour(f.color),
        "fill": colour(cell.fill.fgColor) if cell.fill.fill_type == "solid" else None,
        "align": cell.alignment.horizontal,
        "wrap": bool(cell.alignment.wrap_text),
        "border": cell.border.left.style,
        "link": cell.hyperlink.target if cell.hyperlink else None,
    }


def sheet_info(ws):
    charts = []
    for ch in ws._charts:
        anchor = ch.anchor._from
        charts.append({"type": type(ch).__name__, "row": anchor.row, "col": anchor.col,
                       "series": len(ch.series)})
    return {
        "cells": {c.coordinate: cell_info(c) for row in ws.iter_rows() for c in row
                  if c.value is not None or c.has_style},
        "merged": sorted(str(r) for r in ws.merged_cells.ranges),
        "freeze": ws.freeze_panes,
        "filter": ws.auto_filter.ref,
        "tables": {t.name: {"ref": t.ref, "headers": [c.name for c in t.tableColumns]}
                   for t in ws.tables.values()},
        "validations": [{"sqref": str(v.sqref), "type": v.type, "formula1": v.formula1}
                        for v in ws.data_validations.dataValidation],
        "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.width},
        "charts": charts,
    }


out = {}
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    names = {}
    for n in wb.defined_names.definedName:
        names[n.name] = n.attr_text
    out[path] = {"sheets": wb.sheetnames, "names": names,
                 "detail": {ws.title: sheet_info(ws) for ws in wb.worksheets}}
print(json.dumps(out))
