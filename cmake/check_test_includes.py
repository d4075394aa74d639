"""Fails when product code includes test support: only test programs
(*_test.cpp), benchmarks (bench/) and testing/ itself may include a header
from testing/, so nothing a user runs is built from fakes.

  check_test_includes.py ROOT   checks the tree at ROOT
  check_test_includes.py --self-test"""
import os
import re
import sys
import tempfile

SOURCE = (".cpp", ".hpp", ".h", ".cc")
# Folders whose every file is test or measuring code, and folders that hold
# no sources of ours.
TEST_FOLDERS = ("testing", "bench")
SKIPPED = ("build", "node_modules", ".git")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]testing/', re.M)


def is_test_file(relative):
    parts = relative.split(os.sep)
    return parts[0] in TEST_FOLDERS or parts[-1].endswith("_test.cpp")


def offenders(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if is_test_file(relative):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                if INCLUDE.search(f.read()):
                    found.append(relative)
    return found


def self_test():
    cases = [  # (file, text, flagged)
        ("core/util/a.cpp", '#include "testing/temp_dir.hpp"\n', True),
        ("core/util/b.hpp", '#  include <testing/fake_openai.hpp>\n', True),
        ("desktop/main.cpp", '// #include "testing/x.hpp" is never wanted here\n', False),
        ("core/util/a_test.cpp", '#include "testing/temp_dir.hpp"\n', False),
        ("testing/engine/fixture.hpp", '#include "testing/temp_dir.hpp"\n', False),
        ("bench/engine/engine_bench.cpp", '#include "testing/temp_dir.hpp"\n', False),
        ("core/util/testing_helpers.cpp", '#include "util/testing.hpp"\n', False),
    ]
    with tempfile.TemporaryDirectory() as root:
        for name, text, _ in cases:
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        got = set(offenders(root))
    wrong = [f"{name}: flagged {name in got}, expected {flagged}" for name, _, flagged in cases
             if (name in got) != flagged]
    if wrong:
        print("\n".join(wrong))
        return 1
    print(f"{len(cases)} cases as expected")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    bad = offenders(sys.argv[1])
    if bad:
        print("product files that include test support from testing/:\n" + "\n".join(bad))
        sys.exit(1)
    print("no product file includes testing/")
