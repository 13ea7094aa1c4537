"""docs/guide.md's examples run here, so the guide cannot drift from the
module: `pycon` blocks are doctests run in order in one namespace, and
`python` blocks whose first line is `# file: NAME` are written out, and run
as scripts when they have a main guard."""

import doctest
import pathlib
import re
import subprocess
import sys

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.md"
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)
FILE_HEADER = re.compile(r"# file: (\S+)\n")


def blocks(language):
    text = GUIDE.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        if match.group(1) == language:
            yield text.count("\n", 0, match.start(2)), match.group(2)


def test_guide_examples_run_as_written():
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs = {"__name__": "guide"}
    examples = 0
    for line, body in blocks("pycon"):
        test = parser.get_doctest(body, globs, f"guide.md:{line + 1}", str(GUIDE), line)
        examples += len(test.examples)
        runner.run(test, clear_globs=False)
        globs = test.globs  # the parser hands each block a copy
    failed, tried = runner.summarize(verbose=False)
    assert tried == examples > 40
    assert failed == 0, "see the doctest report above"


def test_guide_python_files_run(tmp_path):
    files = []
    for _, body in blocks("python"):
        header = FILE_HEADER.match(body)
        assert header, "every python block of the guide is a file"
        path = tmp_path / header.group(1)
        path.write_text(body, encoding="utf-8")
        files.append(path)
    scripts = [p for p in files if 'if __name__ == "__main__":' in p.read_text(encoding="utf-8")]
    assert [p.name for p in scripts] == ["batch.py", "batch_dask.py"]
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        # Only the cluster example needs Dask; tools/bootstrap.sh installs it.
        scripts.remove(tmp_path / "batch_dask.py")
    for script in scripts:
        run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                             timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        assert run.stdout.strip().endswith("ok")


def test_readme_links_the_guide():
    readme = (GUIDE.parents[1] / "README.md").read_text(encoding="utf-8")
    assert "(docs/guide.md)" in readme
