#!/usr/bin/env python3
"""The layer check on small made-up trees: what it must report and what it must let pass."""
import contextlib
import io
import os
import shutil
import tempfile
import unittest

import check_layers


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_downward_own_and_system_includes_pass(self):
        self.write("src/caas/sip/SipEngine.cpp",
                   '#include "caas/EngineBase.h"\n#include <re.h>\n#include "framework/Task.h"\n')
        self.write("src/rcs/ZURIModule.cpp", '#include "contracts/VoiceLine.h"\n#include "caas/caas.h"\n')
        self.write("src/app/ZURaziRorodi.rc", '#include "WindowIds.h"\n')
        self.write("tools/qvdialctl/qvdialctl.cpp", '#include "app/WindowIds.h"\n')
        self.assertEqual([], check_layers.check(self.root))

    def test_faults_name_file_and_line(self):
        cases = [
            # (file, text, expected fault)
            ("src/protocol/DialPacket.h", '// x\n#include "caas/caas.h"\n',
             "src/protocol/DialPacket.h:2: protocol includes caas, a higher layer"),
            ("src/rcs/ZURIModule.cpp", '#include "nginxcomm/NginxCommModule.h"\n',
             "src/rcs/ZURIModule.cpp:1: rcs includes its peer nginxcomm"),
            ("src/framework/Task.h", '  #  include "durezoviz/Logger.h"\n',
             "src/framework/Task.h:1: framework includes durezoviz, a higher layer"),
            ("src/app/Entry_posix.cpp", '#include "tools/x.h"\n',
             "src/app/Entry_posix.cpp:1: app includes tools, a higher layer"),
            ("src/newthing/A.cpp", '#include "framework/Task.h"\n',
             "src/newthing/A.cpp: folder newthing has no place in the layer order"),
        ]
        for rel, text, fault in cases:
            with self.subTest(rel=rel):
                self.setUp()
                self.write(rel, text)
                self.assertIn(fault, check_layers.check(self.root))

    def test_cycle_between_folders_reported(self):
        self.write("src/config/DCConfig.cpp", '#include "protocol/DialPacket.h"\n')
        self.write("src/protocol/DialPacket.cpp", '#include "config/DCConfig.h"\n')
        faults = check_layers.check(self.root)
        self.assertIn("folders include each other: config -> protocol -> config", faults)

    def test_exit_status(self):
        self.write("src/framework/Task.h", '#include "app/MainModule.h"\n')
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(1, check_layers.main(["check_layers.py", self.root]))
        self.assertIn("src/framework/Task.h:1: framework includes app", out.getvalue())
        os.remove(os.path.join(self.root, "src/framework/Task.h"))
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(0, check_layers.main(["check_layers.py", self.root]))


if __name__ == "__main__":
    unittest.main()
