"""Run every benchmark script in this folder, one process each, and the core's
C++ benchmarks when they have been built (`make core-tests` builds them)."""

from __future__ import annotations

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CORE_BUILD = HERE.parent / "build" / "core"


def main() -> int:
    failed = []
    for script in sorted(HERE.glob("bench_*.py")):
        print(f"=== {script.name}", flush=True)
        if subprocess.run([sys.executable, str(script)]).returncode != 0:
            failed.append(script.name)
    for src in sorted((HERE / "core").glob("bench_*.cpp")):
        exe = CORE_BUILD / src.stem
        if exe.exists():
            print(f"=== {src.stem} (C++)", flush=True)
            if subprocess.run([str(exe)]).returncode != 0:
                failed.append(src.stem)
    if failed:
        print("failed:", ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
