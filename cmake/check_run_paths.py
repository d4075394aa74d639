"""Fails when a program's run path leaves the build: every entry must be
relative to the program ($ORIGIN), so clearing the builder's cache or running
the program as another user does not stop it from starting."""
import subprocess
import sys

bad = []
for program in sys.argv[1:]:
    dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            paths = line.split("[", 1)[1].rstrip("]").split(":")
            bad += [f"{program}: {p}" for p in paths if not p.startswith("$ORIGIN")]
if bad:
    print("run paths outside the build:\n" + "\n".join(bad))
    sys.exit(1)
print(f"{len(sys.argv) - 1} programs, every run path relative to the program")
