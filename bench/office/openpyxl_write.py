"""Writes the benchmark workbook with openpyxl in write-only mode: the same
100 000 rows of 10 columns, number formats and a formula column as the
spreadsheet tool's run. Prints the seconds spent writing, the peak memory in
kilobytes and the CPU seconds spent writing."""
import sys
import time

import openpyxl
from openpyxl.cell import WriteOnlyCell
from openpyxl.styles import Font, PatternFill, Border, Side

rows, path = int(sys.argv[1]), sys.argv[2]
start = time.perf_counter()
cpu_start = time.process_time()
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Data")
thin = Side(style="thin")
header_style = dict(font=Font(bold=True), fill=PatternFill("solid", fgColor="EEF1F6"),
                    border=Border(left=thin, right=thin, top=thin, bottom=thin))
formats = [None, "$#,##0.00", "#,##0", "0.0%", None, "#,##0.00", None, "yyyy-mm-dd", None, "$#,##0.00"]
ws.freeze_panes = "A2"
header = []
for j in range(10):
    c = WriteOnlyCell(ws, value="Col%d" % (j + 1))
    c.font, c.fill, c.border = header_style["font"], header_style["fill"], header_style["border"]
    header.append(c)
ws.append(header)
for i in range(1, rows + 1):
    r = i + 1
    values = ["item%d" % (i % 97), i * 1.25, i, (i % 100) / 100.0, "note %d" % i, i / 7.0,
              i % 2 == 0, 45000 + i % 365, "x" * (i % 13), "=B%d*C%d" % (r, r)]
    cells = []
    for j, v in enumerate(values):
        c = WriteOnlyCell(ws, value=v)
        if formats[j]:
            c.number_format = formats[j]
        cells.append(c)
    ws.append(cells)
wb.save(path)
import resource
print("%.6f %d %.6f" % (time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                       time.process_time() - cpu_start))
