#!/usr/bin/env python3
"""The layer check against small trees: each wrong-way include is found, allowed ones are not."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check  # noqa: E402

CASES = [
    # (file, its include, whether the check must object)
    ("platform/linux/x.cpp", "engine/link/adb.h", True),
    ("base/x.h", "platform/files.h", True),
    ("engine/traffic/x.cpp", "app/app.h", True),
    ("app/x.cpp", "shell/desktop_shell.h", True),
    ("engine/link/x.cpp", "engine/traffic/handler.h", True),
    ("engine/link/x.cpp", "engine/traffic/engine_api.h", False),
    ("engine/traffic/x.cpp", "engine/link/protocol.h", False),
    ("shell/linux/x.cpp", "app/app.h", False),
    ("app/x.cpp", "engine/policy/policy.h", False),
    ("platform/linux/x.cpp", "platform/files.h", False),
    ("engine/link/x.cpp", "asio.hpp", False),
    ("main/main.cpp", "shell/desktop_shell.h", False),
]


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for path, target, objects in CASES:
            with self.subTest(path=path, target=target), tempfile.TemporaryDirectory() as d:
                f = pathlib.Path(d) / path
                f.parent.mkdir(parents=True)
                f.write_text(f'// a file\n#include "{target}"\n')
                found = check.violations(pathlib.Path(d))
                self.assertEqual(bool(found), objects, found)
                if objects:
                    self.assertIn(f"{path}:2:", found[0])


if __name__ == "__main__":
    unittest.main()
