#!/usr/bin/env python3
"""scripts/check-layering against scratch copies of a tiny src tree: the
clean tree passes, and each way of stepping outside the layers fails with a
line that starts at the offending file and names the files involved."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-layering"

LAYERS = """# lowest first
base
net image
ai
ai/providers
"""

CLEAN = {
    "src/base/CMakeLists.txt": "quorvane_library(base)\n",
    "src/base/text.hpp": "#pragma once\n#include <string>\n",
    "src/base/text.cpp": '#include "base/text.hpp"\n#include "base/internal/detail.hpp"\n',
    "src/base/internal/detail.hpp": "#pragma once\n",
    "src/net/CMakeLists.txt": "find_package(fmt REQUIRED)\nquorvane_library(net DEPS quorvane_base fmt::fmt)\n",
    "src/net/http.hpp": '#pragma once\n#include "base/text.hpp"\n',
    "src/net/http.cpp": '#include "net/http.hpp"\n#include "net/url.hpp"\n',
    "src/net/url.hpp": "#pragma once\n",
    "src/net/url.cpp": '#include "net/url.hpp"\n',
    "src/image/CMakeLists.txt": "quorvane_library(image DEPS quorvane_base)\n",
    "src/image/png.hpp": '#pragma once\n#include "base/text.hpp"\n',
    "src/ai/CMakeLists.txt": "quorvane_library(ai DEPS\n  quorvane_net\n  quorvane_image)\n",
    # base is reached through net.
    "src/ai/provider.hpp": '#pragma once\n#include "net/http.hpp"\n#include "base/text.hpp"\n',
    "src/ai/provider.cpp": '#include "ai/provider.hpp"\n#include "image/png.hpp"\n#include <nlohmann/json.hpp>\n',
    "src/ai/providers/CMakeLists.txt": "quorvane_library(ai_providers DEPS quorvane_ai)\n",
    # A nested library's files are its own, not its parent's: ai may not
    # include them, they may include ai.
    "src/ai/providers/list.cpp": '#include "ai/provider.hpp"\n#include "ai/providers/kit/body.hpp"\n',
    "src/ai/providers/kit/body.hpp": "#pragma once\n",
    "src/ai/providers/kit/body.cpp": '#include "ai/providers/kit/body.hpp"\n',
}


def append(path, text):
    return lambda files: files.update({path: files[path] + text})


def replace(path, old, new):
    def change(files):
        assert old in files[path], (path, old)
        files[path] = files[path].replace(old, new)

    return change


def add(path, text):
    return lambda files: files.update({path: text})


# name -> (change to the clean tree, substrings of the one expected line)
VIOLATIONS = {
    "upward include": (
        append("src/net/http.cpp", '#include "ai/provider.hpp"\n'),
        ["src/net/http.cpp:3: ", "net includes src/ai/provider.hpp", "a header of ai, which is on a floor above it"],
    ),
    "include from its own floor": (
        append("src/image/png.hpp", '#include "net/url.hpp"\n'),
        ["src/image/png.hpp:3: ", "image includes src/net/url.hpp", "a header of net, which is on its own floor"],
    ),
    "include of a lower library outside the DEPS": (
        replace("src/ai/CMakeLists.txt", "  quorvane_net\n", ""),
        ["src/ai/provider.hpp:2: ", "ai includes src/net/http.hpp", "not among its DEPS"],
    ),
    "include of a nested library from its parent": (
        append("src/ai/provider.cpp", '#include "ai/providers/kit/body.hpp"\n'),
        ["src/ai/provider.cpp:4: ", "ai includes src/ai/providers/kit/body.hpp", "a header of ai/providers"],
    ),
    "upward DEPS": (
        replace("src/base/CMakeLists.txt", "(base)", "(base DEPS quorvane_net)"),
        ["src/base/CMakeLists.txt:1: ", "base depends on quorvane_net (src/net)", "on a floor above it"],
    ),
    "same-floor DEPS": (
        replace("src/image/CMakeLists.txt", "quorvane_base", "quorvane_base\n  quorvane_net"),
        ["src/image/CMakeLists.txt:2: ", "image depends on quorvane_net (src/net)", "on its own floor"],
    ),
    "DEPS naming no library": (
        replace("src/ai/providers/CMakeLists.txt", "quorvane_ai)", "quorvane_ai quorvane_video)"),
        ["src/ai/providers/CMakeLists.txt:1: ", "depends on quorvane_video, which is no library"],
    ),
    "include circle between two units": (
        append("src/net/url.cpp", '#include "net/http.hpp"\n'),
        [
            "src/net/http.cpp:2: ",
            "include circle inside net",
            "src/net/http.cpp:2 includes net/url.hpp",
            "src/net/url.cpp:2 includes net/http.hpp",
            "src/net/http.hpp",
            "src/net/url.hpp",
        ],
    ),
    "include of another library's internal header": (
        append("src/net/http.cpp", '#include "base/internal/detail.hpp"\n'),
        ["src/net/http.cpp:3: ", "net includes src/base/internal/detail.hpp", "internal to base"],
    ),
    "unlisted library": (
        add("src/video/CMakeLists.txt", "quorvane_library(video DEPS quorvane_base)\n"),
        ["src/video/CMakeLists.txt:1: ", "library video is not listed in scripts/layers"],
    ),
    "listed folder that is no library": (
        replace("scripts/layers", "ai/providers", "ai/providers\nvideo"),
        ["scripts/layers:6: ", "video is listed, but src/video/CMakeLists.txt declares no library"],
    ),
    "library listed twice": (
        replace("scripts/layers", "net image", "net image base"),
        ["scripts/layers:3: ", "base is listed again (first on line 2)"],
    ),
    "library named against its folder": (
        replace("src/ai/providers/CMakeLists.txt", "ai_providers", "providers"),
        ["src/ai/providers/CMakeLists.txt:1: ", "declares quorvane_library(providers)", "named ai_providers"],
    ),
}


def run_on(files, argv=None, env=None):
    """Runs the script on a scratch tree of files; argv None names its root."""
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        args = [str(root)] if argv is None else argv
        env = None if env is None else {name: value.format(root=root) for name, value in env.items()}
        return subprocess.run(
            [sys.executable, str(SCRIPT), *args], capture_output=True, text=True, check=False, env=env
        )


class CheckLayering(unittest.TestCase):

    def clean(self):
        files = dict(CLEAN)
        files["scripts/layers"] = LAYERS
        return files

    def test_clean_tree_passes(self):
        result = run_on(self.clean())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_each_violation_fails_with_one_line_naming_it(self):
        for name, (change, expected) in VIOLATIONS.items():
            with self.subTest(name):
                files = self.clean()
                change(files)
                result = run_on(files)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 2, result.stdout)
                self.assertTrue(lines[0].startswith(expected[0]), lines[0])
                for part in expected[1:]:
                    self.assertIn(part, lines[0])
                self.assertEqual(lines[1], "check-layering: 1 violation(s) of the declared layers")

    def test_root_from_the_environment(self):
        files = self.clean()
        append("src/net/http.cpp", '#include "ai/provider.hpp"\n')(files)
        result = run_on(files, argv=[], env={"QUORVANE_LAYERING_ROOT": "{root}", "PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertTrue(result.stdout.startswith("src/net/http.cpp:3: net includes src/ai/provider.hpp"))


if __name__ == "__main__":
    unittest.main()
