#!/usr/bin/env python3
"""The layering check on small trees: each fault it must catch, and a clean
tree it must pass."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers")

CMAKE = """
ox_area(ox_base    LAYER 0 DIR orvantix/base DEPS fmt::fmt)
ox_area(ox_async   LAYER 1 DIR orvantix/async DEPS ox_base)
ox_area(ox_files   LAYER 1 DIR orvantix/files DEPS ox_base)
ox_area(ox_logging LAYER 1 DIR orvantix/logging DEPS ox_base)
ox_area(ox_tags    LAYER 2 DIR orvantix/tags RECURSE DEPS ox_files)
ox_area(ox_drivers LAYER 2 DIR drivers DEPS ox_files)
ox_area(ox_drivers_modbus LAYER 2 DIR drivers/modbus DEPS ox_drivers)
ox_area(ox_state   LAYER 3 INTERFACE HEADER orvantix/app/state.hpp DEPS ox_base)
ox_area(ox_devices LAYER 3 DIR orvantix/devices DEPS ox_tags ox_drivers ox_state)
ox_area(ox_app     LAYER 5 DIR orvantix/app DEPS ox_devices)
"""

CLEAN = {
    "orvantix/main.cpp": '#include "orvantix/app/app.hpp"\n',
    "orvantix/base/error.hpp": "#pragma once\n",
    "orvantix/files/store.cpp": '#include "orvantix/base/error.hpp"\n',
    "orvantix/tags/engine.hpp": '#include "orvantix/files/store.hpp"\n',
    "orvantix/tags/expr/parse.cpp": '#include "orvantix/tags/engine.hpp"\n',
    "drivers/base.hpp": '#include "orvantix/files/store.hpp"\n',
    "drivers/modbus/kinds.cpp": '#include "drivers/base.hpp"\n',
    "orvantix/app/state.hpp": '#include "orvantix/base/error.hpp"\n',
    "orvantix/devices/io.cpp": ('#include "orvantix/tags/engine.hpp"\n'
                                '#include "drivers/base.hpp"\n#include "orvantix/app/state.hpp"\n'
                                "// every family registers its own hooks\n"),
    "orvantix/app/app.hpp": '#include "orvantix/devices/io.hpp"\n#include <vector>\n',
    "orvantix/devices/io.hpp": "#pragma once\n",
    "orvantix/async/task.cpp": "void spawn() { asio::co_spawn(ex, body(), handler); }\n",
}


def run(files, cmake=CMAKE):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write(cmake)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual((code, out), (0, ""))

    def test_each_fault_is_reported(self):
        cases = [
            ("upward include", {"orvantix/files/store.cpp": '#include "orvantix/tags/engine.hpp"\n'},
             "orvantix/files/store.cpp:1: ox_files (layer 1) includes orvantix/tags/engine.hpp "
             "of ox_tags (layer 2): a higher layer"),
            ("same layer, not declared",
             {"orvantix/files/store.cpp": '#include "orvantix/logging/log.hpp"\n',
              "orvantix/logging/log.hpp": "#pragma once\n"},
             "ox_files (layer 1) includes orvantix/logging/log.hpp of ox_logging (layer 1): "
             "a library it does not depend on"),
            ("framework includes a protocol",
             {"drivers/manager.cpp": '#include "drivers/modbus/kinds.hpp"\n',
              "drivers/modbus/kinds.hpp": "#pragma once\n"},
             "drivers/manager.cpp:1: ox_drivers (layer 2) includes drivers/modbus/kinds.hpp"),
            ("device layer names a protocol",
             {"orvantix/devices/io.cpp": "int x;\n// Modbus registers are read in blocks\n"},
             "orvantix/devices/io.cpp:2: the device layer names the protocol 'Modbus'"),
            ("file at the root", {"orvantix/store.cpp": "\n"},
             "orvantix/store.cpp: subsystem file at the root of orvantix/"),
            ("folder without a library", {"orvantix/history/store.cpp": "\n"},
             "orvantix/history/store.cpp: belongs to no library"),
            ("coroutine outside a task group",
             {"drivers/modbus/kinds.cpp": ('#include "drivers/base.hpp"\n'
                                           "// co_spawn is only named in this comment\n"
                                           "void f() { asio::co_spawn(ex, g(), asio::detached); }\n")},
             "drivers/modbus/kinds.cpp:3: starts a coroutine outside a task group"),
            ("interface header is its own unit",
             {"orvantix/tags/engine.hpp": '#include "orvantix/app/state.hpp"\n'},
             "ox_tags (layer 2) includes orvantix/app/state.hpp of ox_state (layer 3)"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **change})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_declarations_point_down_and_backwards(self):
        cases = [
            ("higher layer", CMAKE.replace("DIR orvantix/files DEPS ox_base",
                                           "DIR orvantix/files DEPS ox_base ox_tags"),
             "ox_files depends on ox_tags, declared after it or never"),
            ("layer order", CMAKE.replace("ox_area(ox_app     LAYER 5", "ox_area(ox_app     LAYER 2"),
             "ox_app (layer 2) depends on ox_devices of the higher layer 3"),
        ]
        for name, cmake, expected in cases:
            with self.subTest(name):
                code, out = run(CLEAN, cmake)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
