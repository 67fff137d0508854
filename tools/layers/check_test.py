#!/usr/bin/env python3
"""The layer check against small trees made in a temporary folder."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check.py")
sys.path.insert(0, os.path.dirname(CHECK))
import check  # noqa: E402


def run(arguments):
    """check.py's exit code and output for `arguments`, run in this process (a new interpreter
    for each case is most of the time of a run on a busy machine)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = check.main(arguments)
    return code, out.getvalue()


class TreeCase(unittest.TestCase):
    """A test case over a temporary tree (self.dir, made by setUp) with a file writer."""

    def tearDown(self):
        self.dir.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.dir.name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path


class LayerCheck(TreeCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "src")
        for module in ("common", "paths", "project_paths", "lifecycle", "agent_workspace",
                       "node_runtime", "app", "sys"):
            os.makedirs(os.path.join(self.src, module))


    def run_check(self, links=None):
        arguments = ["--src", self.src]
        if links is not None:
            arguments += ["--links", self.write("links.txt", links)]
        return run(arguments)

    def test_includes(self):
        cases = [
            # (file, text, passes, words of the report)
            ("src/paths/files.cpp", '#include "common/result.hpp"\n#include <boost/json.hpp>\n',
             True, "follow the layer table"),
            ("src/node_runtime/process/pty.cpp", '#include "node_runtime/event_sink.hpp"\n',
             True, "follow the layer table"),
            ("src/agent_workspace/a.cpp", '#include "project_paths/unicode.hpp"\n'
             '#include "lifecycle/lifecycle.hpp"\n', True, "follow the layer table"),
            # The C library's <sys/...> is not the module src/sys.
            ("src/common/fd.cpp", '#include <sys/stat.h>\n#include "common/fd.hpp"\n', True,
             "follow the layer table"),
            ("src/paths/files.cpp", '#include "app/app.hpp"\n', False,
             "src/paths/files.cpp:1: paths (layer 1) includes app (layer 6)"),
            ("src/project_paths/p.hpp", '  #  include "node_runtime/sessions/runtime_state.hpp"\n',
             False, "project_paths (layer 3) includes node_runtime (layer 4)"),
            # Same layer, not listed.
            ("src/project_paths/p.cpp", '#include "agent_workspace/agent_workspace.hpp"\n', False,
             "project_paths (layer 3) includes agent_workspace (layer 3)"),
            # A folder that keeps to a part of its module.
            ("src/bridge/relay/pool.cpp", '#include "bridge/relay/pool.hpp"\n'
             '#include "bridge/relay/relay.hpp"\n#include "bridge/detail/beast_types.hpp"\n'
             '#include "common/fd.hpp"\n', True, "follow the layer table"),
            ("src/bridge/server.cpp", '#include "bridge/relay/forward.hpp"\n'
             '#include "bridge/detail/transport.hpp"\n', True, "follow the layer table"),
            ("src/bridge/relay/forward.cpp", '#include "bridge/relay/forward.hpp"\n'
             '#include "bridge/detail/transport.hpp"\n', False,
             "src/bridge/relay/forward.cpp:2: bridge/relay/ includes bridge/detail/transport.hpp"),
            ("src/bridge/relay/lookup.hpp", '#include "bridge/relayed.hpp"\n', False,
             "bridge/relay/ includes bridge/relayed.hpp"),
            # Last: its folder stays behind.
            ("src/gadgets/g.cpp", '#include "common/result.hpp"\n', False,
             "src/gadgets/: a module the layer table does not place"),
        ]
        for relative, text, passes, words in cases:
            with self.subTest(relative=relative, text=text):
                path = self.write(relative, text)
                code, out = self.run_check()
                os.remove(path)
                self.assertEqual(code, 0 if passes else 1, out)
                self.assertIn(words, out)

    def test_as_a_program(self):
        """The command line ctest runs: the exit code and the report of a new interpreter."""
        for text, code, words in (('#include "common/result.hpp"\n', 0, "follow the layer table"),
                                  ('#include "app/app.hpp"\n', 1, "paths (layer 1) includes app (layer 6)")):
            with self.subTest(text=text):
                path = self.write("src/paths/files.cpp", text)
                done = subprocess.run([sys.executable, CHECK, "--src", self.src],
                                      capture_output=True, text=True, check=False)
                os.remove(path)
                self.assertEqual(done.returncode, code, done.stdout)
                self.assertIn(words, done.stdout)

    def test_links(self):
        src = self.src
        cases = [
            (f"qvx_paths\t{src}/paths\tqvx_common\nqvx_common\t{src}/common\tBoost::json\n"
             f"qvx_app\t{src}/main\tqvx_paths;$<TARGET_NAME_IF_EXISTS:qvx_embedded_assets>\n",
             True, "3 libraries follow the layer table"),
            (f"qvx_node_events\t{src}/node_runtime\tqvx_common\n"
             f"qvx_node_process\t{src}/node_runtime/process\tqvx_node_events\n"
             f"qvx_node_runtime\t{src}/node_runtime\tqvx_node_process\n"
             f"qvx_common\t{src}/common\t\n", True, "4 libraries"),
            (f"qvx_node_runtime\t{src}/node_runtime\tqvx_node_environment\n"
             f"qvx_node_environment\t{src}/node_runtime/environment\tqvx_node_runtime\n",
             False, "link loop: qvx_node_environment -> qvx_node_runtime -> qvx_node_environment"),
            (f"qvx_paths\t{src}/paths\tqvx_project_paths\n"
             f"qvx_project_paths\t{src}/project_paths\t\n",
             False, "qvx_paths (paths) links qvx_project_paths (project_paths), a module above it"),
        ]
        for links, passes, words in cases:
            with self.subTest(links=links):
                code, out = self.run_check(links)
                self.assertEqual(code, 0 if passes else 1, out)
                self.assertIn(words, out)


class PageLayerCheck(TreeCase):
    """The page's table (page.py) through check.py --page."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "src")
        self.web = os.path.join(self.dir.name, "web", "src")
        os.makedirs(os.path.join(self.src, "common"))
        self.write("web/src/i18n/index.ts", "export const t = (text: string) => text\n")
        self.write("web/src/shared/appSetting.ts", "export const kKey = 'app_setting'\n")
        self.write("web/src/main.ts", "import { t } from './i18n'\n")


    def run_check(self):
        return run(["--src", self.src, "--page", self.web])

    def test_imports(self):
        cases = [
            # ({file: text}, passes, words of the report)
            ({"web/src/host/ipc.ts": "import { t } from '../i18n'\nimport axios from 'axios'\n"},
             True, "4 page files follow the page's layer table"),
            ({"web/src/chat/screen/Chat.vue": "<script setup lang=\"ts\">\nimport {\n  t,\n} from '@/i18n'\n"
              "const relay = () => import('../../relay/toolCallRelay')\n</script>\n",
              "web/src/relay/toolCallRelay.ts": "import { kKey } from '../shared/appSetting.ts'\n"},
             True, "5 page files"),
            ({"web/src/workspace/agent.ts": "import { records } from '../chat/records'\n",
              "web/src/chat/records.ts": "export const records = 1\n"}, True, "follow"),
            # Upward, from a subfolder, through the alias and a dynamic import.
            ({"web/src/i18n/en.ts": "export { english } from '../workspace/english'\n",
              "web/src/workspace/english.ts": "export const english = {}\n"},
             False, "web/src/i18n/en.ts:1: i18n (layer 1) imports workspace (layer 6): workspace/english.ts"),
            ({"web/src/host/components/Overlay.vue": "<script setup lang=\"ts\">\n"
              "import { check } from '@/service/updateCheck'\n</script>\n",
              "web/src/service/updateCheck.ts": "export const check = 1\n"},
             False, "web/src/host/components/Overlay.vue:2: host (layer 3) imports service (layer 4)"),
            ({"web/src/runtime/approvals.ts": "const store = async () => await import('../chat/records')\n",
              "web/src/chat/records.ts": "export const records = 1\n"},
             False, "runtime (layer 5) imports chat (layer 6): chat/records.ts"),
            # Same layer, not listed: both directions fail and form a loop of folders.
            ({"web/src/chat/a.ts": "import { b } from '../settings/b'\nexport const a = 1\n",
              "web/src/settings/b.ts": "import { a } from '../chat/a'\nexport const b = 1\n"},
             False, "page folder loop: chat -> settings -> chat"),
            # Files of one folder importing each other.
            ({"web/src/host/native.ts": "export const load = () => import('./update')\n",
              "web/src/host/update.ts": "import type { Native } from './native'\n"},
             False, "page import loop: host/native.ts -> host/update.ts -> host/native.ts"),
            # Components reach the bridge through feature modules; the device test is no call.
            ({"web/src/extensions/Chrome.vue": "<script setup lang=\"ts\">\n"
              "import { isWindows } from '../bridge/device'\nimport { open } from './chrome'\n</script>\n",
              "web/src/extensions/chrome.ts": "import { getBridgeClient } from '../bridge/client'\n"
              "export const open = () => getBridgeClient()\n",
              "web/src/bridge/device.ts": "export const isWindows = () => false\n",
              "web/src/bridge/client.ts": "export const getBridgeClient = () => 1\n"},
             True, "follow"),
            ({"web/src/chat/screen/Chat.vue": "<script setup lang=\"ts\">\nimport { x } from '../../shared/x'\n"
              "import { getBridgeClient } from '@/bridge/client'\n</script>\n",
              "web/src/bridge/client.ts": "export const getBridgeClient = () => 1\n"},
             False, "web/src/chat/screen/Chat.vue:3: a component imports the bridge's bridge/client.ts"),
            ({"web/src/settings/Api.vue": "<script setup lang=\"ts\">\n"
              "import { Method } from '../bridge'\n</script>\n",
              "web/src/bridge/index.ts": "export const Method = {}\n"},
             False, "a component imports the bridge's bridge/index.ts"),
            # Module state: private, exported read-only.
            ({"web/src/service/session.ts": "import { readonly, ref, type Ref } from 'vue'\n"
              "const record = ref(null)\nexport const authRecord = readonly(record)\n"
              "export const signedIn = computed(() => record.value !== null)\n"
              "export function useIt() {\n  const local = ref(0)\n  return local\n}\n",
              "web/src/settings/View.vue": "<script setup lang=\"ts\">\nexport const x = ref(0)\n</script>\n"},
             True, "follow"),
            ({"web/src/service/session.ts": "import { ref, type Ref } from 'vue'\n"
              "export const authRecord: Ref<string | null> = ref(null)\n"},
             False, "web/src/service/session.ts:2: exports authRecord, a writable ref"),
            ({"web/src/runtime/approvals.ts": "\nexport const approvalRequests: string[] = reactive([])\n"
              "export let toasts = shallowReactive<string[]>([])\n"},
             False, "web/src/runtime/approvals.ts:3: exports toasts, a writable shallowReactive"),
            # chat/screen is a unit above the features; the rest of chat/ is below them.
            ({"web/src/chat/screen/Chat.vue": "<script setup lang=\"ts\">\n"
              "import { records } from '../records'\nimport { panel } from '../../workspace/panel'\n</script>\n",
              "web/src/chat/records.ts": "export const records = 1\n",
              "web/src/workspace/panel.ts": "import { records } from '../chat/records'\nexport const panel = records\n"},
             True, "follow"),
            ({"web/src/chat/records.ts": "import Chat from './screen/Chat.vue'\nexport const records = Chat\n",
              "web/src/chat/screen/Chat.vue": "<script setup lang=\"ts\">\n</script>\n"},
             False, "web/src/chat/records.ts:1: chat (layer 6) imports chat/screen (layer 8): chat/screen/Chat.vue"),
            # Last: the folder stays behind.
            ({"web/src/gadgets/g.ts": "import { t } from '../i18n'\n"}, False,
             "web/src/gadgets/: a folder the page's layer table does not place"),
        ]
        for files, passes, words in cases:
            with self.subTest(files=sorted(files)):
                paths = [self.write(relative, text) for relative, text in files.items()]
                code, out = self.run_check()
                for path in paths:
                    os.remove(path)
                self.assertEqual(code, 0 if passes else 1, out)
                self.assertIn(words, out)


if __name__ == "__main__":
    unittest.main()
