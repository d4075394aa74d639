"""Checks what ctest knows of the slow readers' cases: each LibreOffice case
keeps every label of its program and the long limit that allows for a
loaded machine. Run by ctest as: check_listing.py CTEST BUILD_DIR."""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = json.loads(subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                                    capture_output=True, text=True).stdout)
faults = []
seen = 0
for test in listing["tests"]:
    if "LibreOffice" not in test["name"]:
        continue
    seen += 1
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if props.get("TIMEOUT", 0) < 900:
        faults.append(f"{test['name']}: limit {props.get('TIMEOUT')}")
    labels = props.get("LABELS", [])
    if test["name"].startswith(("XlsxLibreOffice.", "FormulaLibreOffice.")) and "libreoffice" not in labels:
        faults.append(f"{test['name']}: labels {labels}")
if seen < 5:
    faults.append(f"only {seen} LibreOffice cases listed")
print("\n".join(faults) or f"{seen} LibreOffice cases, each with its labels and limit")
sys.exit(1 if faults else 0)
