"""The Windows installer under Wine, as an admin rolls it out: a silent install into a
folder with a blank, the installed client configured for the simulators and logging in,
an upgrade while that client runs that keeps the PC's settings, a silent uninstall that
keeps settings and logs, and /PURGE that takes them too. Also: the program's version
resource, qvdialctl --version, the start-up log line and the installer's own version agree.

The installer is made here with makensis from this build's programs (DC_E2E_MAKENSIS; the
test is registered only for a Windows build where makensis is found). It writes to the Wine
prefix's HKCU and Start menu; every test removes what it installed."""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from harness import CLIENT, CTL, EMULATOR, ROOT, START_TIMEOUT, WINE, E2ECase, wait_until

MAKENSIS = os.environ.get("DC_E2E_MAKENSIS", "")
PRODUCT = "ZURaziRorodi"
UNINST_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + PRODUCT
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
PROGRAM_FILES = {"ZURaziRorodi.exe", "qvdialctl.exe", "DEPLOY.txt", "uninstall.exe"}
# (file in the install folder, its sample in the source tree)
SETTINGS = [("ZURaziRorodi.xml", "res/ZURaziRorodi.xml"),
            ("ZURaziRorodiLogger.config", "res/ZURaziRorodiLogger.config"),
            ("hwconfig/voice.conf", "src/app/deploy/voice.conf")]
RUN_TIMEOUT = 120  # any one installer or uninstaller process


# ---- the version resource of a PE file ------------------------------------------------------
def pe_version(path):
    """(fixed file version "a.b.c.d", fixed product version, {string name: value}) of the
    RT_VERSION resource of a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    dirs = opt + (96 if struct.unpack_from("<H", data, opt)[0] == 0x10B else 112)
    rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
    table = [struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in table:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rva - vaddr + rawptr
        raise AssertionError("RVA 0x%x in no section" % rva)

    base = offset(rsrc_rva)

    def entries(dir_off):
        named, ids = struct.unpack_from("<HH", data, base + dir_off + 12)
        return [struct.unpack_from("<II", data, base + dir_off + 16 + 8 * i) for i in range(named + ids)]

    types = {name: off for name, off in entries(0)}
    assert 16 in types, "no version resource"
    node = types[16]
    for _ in range(2):  # the first name, then the first language
        node = entries(node & 0x7FFFFFFF)[0][1]
    data_rva, size = struct.unpack_from("<II", data, base + node)
    blob = data[offset(data_rva):offset(data_rva) + size]

    def align(n):
        return (n + 3) & ~3

    def parse(at):
        length, vlen, vtype = struct.unpack_from("<HHH", blob, at)
        end, p = at + length, at + 6
        k = p
        while blob[k:k + 2] != b"\0\0":
            k += 2
        key = blob[p:k].decode("utf-16-le")
        p = align(k + 2)
        value = blob[p:p + (vlen * 2 if vtype == 1 else vlen)]
        p = align(p + len(value))
        children = []
        while p < end:
            child, p = parse(p)
            children.append(child)
            p = align(p)
        return (key, vtype, value, children), end

    (key, _, fixed, children), _ = parse(0)
    assert key == "VS_VERSION_INFO", key
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
    assert sig == 0xFEEF04BD, hex(sig)
    dotted = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, _, tables in children:
        if name == "StringFileInfo":
            for _, _, _, items in tables:
                for item, _, value, _ in items:
                    strings[item] = value.decode("utf-16-le").split("\0")[0]
    return dotted(fms, fls), dotted(pms, pls), strings


# ---- Wine ------------------------------------------------------------------------------------
WINE_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")


def winpath(path):
    """The Windows form of a path: C:\\... inside the prefix's drive_c, else Z:\\..."""
    path = os.path.abspath(path)
    drive_c = os.path.join(wine_prefix(), "drive_c") + os.sep
    if path.startswith(drive_c):
        return "C:\\" + path[len(drive_c):].replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def wine(*args, timeout=RUN_TIMEOUT, cwd=None):
    r = subprocess.run(EMULATOR + list(args), env=WINE_ENV, capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, cwd=cwd)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def registry(key=UNINST_KEY):
    """The values of a key, by default the uninstall entry ({} when there is none); DWORDs as ints. Read from
    "reg export", whose file is UTF-16 (the console output of "reg query" loses what the
    code page cannot show)."""
    with tempfile.TemporaryDirectory(prefix="dcreg-") as tmp:
        out = os.path.join(tmp, "key.reg")
        rc, _, _ = wine("reg", "export", key, winpath(out), "/y")
        if rc != 0 or not os.path.exists(out):
            return {}
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
    values = {}
    for line in text.splitlines():
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-fA-F]{8}))$', line)
        if m:
            unescape = lambda t: re.sub(r"\\(.)", r"\1", t)
            values[unescape(m.group(1))] = (int(m.group(3), 16) if m.group(3) is not None
                                            else unescape(m.group(2)))
    return values


def prefix_glob(pattern):
    return glob.glob(os.path.join(wine_prefix(), "drive_c", "users", "*", pattern))


def shortcut():
    return prefix_glob("AppData/Roaming/Microsoft/Windows/Start Menu/Programs/%s.lnk" % PRODUCT)


def listing(folder):
    """Every file and folder under folder, relative, with / separators."""
    found = set()
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), folder).replace(os.sep, "/"))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(WINE and MAKENSIS, "a Windows build under Wine with makensis")
class Installer(E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dcinst-")
        rc, out, err = wine(CTL, "--version")
        assert rc == 0 and out.strip(), "qvdialctl --version: %s %s" % (rc, err)
        cls.version = out.strip()
        cls.dotted = pe_version(CLIENT)[0]
        cls.setup = os.path.join(cls.tmp, PRODUCT + "-setup.exe")
        started = time.monotonic()
        r = subprocess.run([MAKENSIS, "-V2", "-NOCD", "-DDC_VERSION=" + cls.version,
                            "-DDC_VERSION_DOTTED=" + cls.dotted, "-DDC_EXE=" + CLIENT, "-DDC_CTL=" + CTL,
                            "-DDC_ROOT=" + ROOT, "-DDC_OUTFILE=" + cls.setup,
                            os.path.join(ROOT, "src", "app", "deploy", "installer.nsi")],
                           capture_output=True, timeout=300)
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
        sys.stderr.write("installer: %d bytes, made in %.1fs\n"
                         % (os.path.getsize(cls.setup), time.monotonic() - started))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.leave_nothing_installed()
        self.addCleanup(self.leave_nothing_installed)

    def leave_nothing_installed(self):
        """Removes an install this prefix still has (also one a failed run left)."""
        where = registry().get("InstallLocation")
        if where:
            wine("reg", "delete", UNINST_KEY, "/f")
        if PRODUCT in registry(RUN_KEY):
            wine("reg", "delete", RUN_KEY, "/v", PRODUCT, "/f")
        for lnk in shortcut():
            os.remove(lnk)
        for folder in prefix_glob("AppData/Local/Programs/" + PRODUCT):
            shutil.rmtree(folder, ignore_errors=True)

    # ---- steps ------------------------------------------------------------------------------
    def install(self, folder=None, *options):
        """Runs the installer silently as an admin types it in cmd (options, then /D=
        unquoted, last); returns the seconds it took."""
        line = (PRODUCT + "-setup.exe /S" + "".join(" " + o for o in options)
                + (" /D=" + winpath(folder) if folder else ""))
        started = time.monotonic()
        rc, out, err = wine("cmd", "/c", line, cwd=self.tmp)
        self.assertEqual(0, rc, "%s: %s %s" % (line, out, err))
        return time.monotonic() - started

    def uninstall(self, folder, remaining, *options):
        """Runs the registered quiet uninstall command (plus options) and waits until the
        folder holds exactly `remaining` (the uninstaller goes on from a copy of itself after
        the command has returned); returns the seconds it took."""
        command = registry()["QuietUninstallString"]
        m = re.match(r'^"([^"]+)" (.*)$', command)
        self.assertIsNotNone(m, command)
        started = time.monotonic()
        rc, out, err = wine(m.group(1), *(m.group(2).split() + list(options)))
        self.assertEqual(0, rc, out + err)
        wait_until(lambda: (listing(folder) if os.path.isdir(folder) else set()) == set(remaining),
                   START_TIMEOUT, "the folder to hold only %s (it holds %s)"
                   % (sorted(remaining), sorted(listing(folder)) if os.path.isdir(folder) else "nothing"),
                   interval=0.2)
        wait_until(lambda: registry() == {}, STEP_WINE, "the uninstall entry to go", interval=0.5)
        return time.monotonic() - started

    def assert_installed(self, folder):
        files = listing(folder)
        self.assertTrue(PROGRAM_FILES <= files, sorted(files))
        values = registry()
        self.assertEqual(PRODUCT, values.get("DisplayName"))
        self.assertEqual(self.version, values.get("DisplayVersion"))
        self.assertEqual(winpath(folder).lower(), values.get("InstallLocation", "").lower())
        uninstaller = '"%s\\uninstall.exe"' % values["InstallLocation"]
        self.assertEqual(uninstaller, values.get("UninstallString"))
        self.assertEqual(uninstaller + " /S", values.get("QuietUninstallString"))
        self.assertEqual((1, 1), (values.get("NoModify"), values.get("NoRepair")))
        size_kb = sum(os.path.getsize(os.path.join(folder, f)) for f in PROGRAM_FILES) // 1024
        self.assertTrue(size_kb * 0.8 <= values.get("EstimatedSize", 0) <= size_kb * 1.2,
                        "EstimatedSize %s KiB, the program files %d KiB" % (values.get("EstimatedSize"), size_kb))
        self.assertEqual(1, len(shortcut()), "Start menu entry")

    # ---- cases ------------------------------------------------------------------------------
    def test_version_is_the_same_everywhere(self):
        fixed, product, strings = pe_version(CLIENT)
        self.assertEqual(fixed, product)
        self.assertEqual((self.version, self.version, PRODUCT),
                         (strings.get("FileVersion"), strings.get("ProductVersion"), strings.get("ProductName")))
        # The numbers are the text's own: 0.135.0-g1a2b3c4 is 0.135.0.0, 1.2-5-g1a2b3c4 1.2.0.5.
        m = re.match(r"^(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-(\d+)-g[0-9a-f]+)?", self.version)
        self.assertIsNotNone(m, self.version)
        expected = ".".join(str(min(int(g or 0), 65535)) for g in m.groups())
        self.assertEqual(expected, fixed)
        # The installer's own version resource.
        fixed, product, strings = pe_version(self.setup)
        self.assertEqual((self.dotted, self.dotted), (fixed, product))
        self.assertEqual(self.version, strings.get("ProductVersion"))

    def test_install_run_upgrade_uninstall_purge(self):
        folder = os.path.join(self.tmp, "Dial Client")
        times = {}
        times["install"] = self.install(folder)
        self.assert_installed(folder)
        for name, sample in SETTINGS:
            self.assertEqual(read(os.path.join(ROOT, sample)), read(os.path.join(folder, name)), name)
            self.assertFalse(os.path.exists(os.path.join(folder, name + ".sample")), name)

        # The PC admin points the installed copy at this PC's servers (the simulators).
        c = self.client(folder=folder)
        self.logged_in(c)
        self.assertTrue(c.wait_log("ZURaziRorodi version ").endswith("ZURaziRorodi version " + self.version))
        mine = {name: read(os.path.join(folder, name)) for name, _ in SETTINGS}
        self.assertNotEqual(read(os.path.join(ROOT, SETTINGS[0][1])), mine[SETTINGS[0][0]])
        with open(os.path.join(folder, "DEPLOY.txt"), "a") as f:
            f.write("a program file the upgrade must replace\n")

        # Upgrade while the client runs: it is asked to exit, then its files are replaced.
        times["upgrade"] = self.install(folder)
        self.assertEqual(0, c.wait_exit())
        c.wait_log("程序正常退出")
        self.assert_installed(folder)
        self.assertEqual(read(os.path.join(ROOT, "src/app/deploy/DEPLOY.txt")),
                         read(os.path.join(folder, "DEPLOY.txt")))
        for name, sample in SETTINGS:
            self.assertEqual(mine[name], read(os.path.join(folder, name)), name + " was overwritten")
            self.assertEqual(read(os.path.join(ROOT, sample)), read(os.path.join(folder, name + ".sample")))
        # The upgraded copy still runs with the kept settings.
        c.start()
        self.assertEqual(1, c.login())
        self.sims.dial_wait(cmd="login", n=2)
        self.assertEqual(0, c.exit())

        # The files the harness itself keeps in the folder stay like any foreign file.
        foreign = {"output.txt", "run"}
        kept = {"ZURaziRorodi.xml", "ZURaziRorodiLogger.config", "hwconfig", "hwconfig/voice.conf",
                "log", "log/ZURaziRorodi.log"} | foreign
        kept |= {"log.txt"} & listing(folder)  # the voice SDK's log, when it wrote one
        self.assertTrue(kept <= listing(folder), sorted(listing(folder)))
        times["uninstall"] = self.uninstall(folder, kept)
        self.assertEqual([], shortcut())
        for name in kept - foreign:
            if name not in ("hwconfig", "log"):
                self.assertGreater(os.path.getsize(os.path.join(folder, name)), 0, name)

        # Installed again over the kept settings: they stay, samples beside them. Then the
        # uninstall that removes settings and logs too.
        self.install(folder)
        self.assertEqual(mine, {name: read(os.path.join(folder, name)) for name, _ in SETTINGS})
        left = {n for n in listing(folder) if n.split("/")[0] in foreign}
        times["uninstall /PURGE"] = self.uninstall(folder, left, "/PURGE")
        sys.stderr.write("seconds: %s\n" % ", ".join("%s %.1f" % kv for kv in times.items()))

    def test_start_at_logon_only_when_asked(self):
        folder = os.path.join(self.tmp, "Dial Client")
        run = lambda: registry(RUN_KEY).get(PRODUCT)  # noqa: E731
        self.install(folder)
        self.assertIsNone(run(), "no start at logon by default")
        self.install(folder, "/AUTOSTART=1")
        self.assertEqual(('"%s\\%s.exe"' % (winpath(folder), PRODUCT)).lower(), (run() or "").lower())
        self.install(folder)
        self.assertIsNotNone(run(), "an upgrade without the option keeps the choice")
        self.install(folder, "/AUTOSTART=0")
        self.assertIsNone(run())
        self.install(folder, "/AUTOSTART=1")
        self.assertIsNotNone(run())
        self.uninstall(folder, {"ZURaziRorodi.xml", "ZURaziRorodiLogger.config", "hwconfig",
                                "hwconfig/voice.conf"})
        self.assertIsNone(run(), "the uninstaller removes the start at logon")

    def test_default_folder_and_a_chinese_one(self):
        """Without /D= the per-user programs folder; a folder named in Chinese (Unicode
        installer). Each is removed again with /PURGE."""
        chinese = os.path.join(self.tmp, "拨号 客户端")
        for folder in (None, chinese):
            with self.subTest(folder=folder):
                self.install(folder)
                where = folder or (prefix_glob("AppData/Local/Programs/" + PRODUCT) or [""])[0]
                self.assertTrue(os.path.isfile(os.path.join(where, "ZURaziRorodi.exe")), where)
                if folder is None:
                    self.assert_installed(where)
                self.assertEqual(self.version, registry().get("DisplayVersion"))
                for name, sample in SETTINGS:
                    self.assertEqual(read(os.path.join(ROOT, sample)), read(os.path.join(where, name)))
                self.uninstall(where, set(), "/PURGE")
                self.assertFalse(os.path.exists(where))
                self.assertEqual([], shortcut())


STEP_WINE = 60.0

if __name__ == "__main__":
    unittest.main()
