"""cmake/Version.cmake run as the build runs it, on small repositories made here: the text
and the four numbers of the version resource for tags, no tags, changed files and trees
outside git."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "cmake", "Version.cmake")
GIT = shutil.which("git")
CMAKE = shutil.which("cmake")
ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
           GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid",
           GIT_AUTHOR_DATE="2024-01-01T00:00:00Z", GIT_COMMITTER_DATE="2024-01-01T00:00:00Z",
           GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")


def git(repo, *args):
    return subprocess.run([GIT, "-C", repo] + list(args), env=ENV, check=True, capture_output=True,
                          text=True, timeout=30).stdout.strip()


@unittest.skipUnless(GIT and CMAKE, "needs git and cmake")
class VersionScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dcver-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.header = os.path.join(self.tmp, "DcVersion.h")

    def repo(self, commits=1, name="repo"):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        git(path, "init", "-q", "-b", "main")
        for i in range(commits):
            self.commit(path, "commit %d" % i)
        return path

    def commit(self, repo, message):
        with open(os.path.join(repo, "file.txt"), "a") as f:
            f.write(message + "\n")
        git(repo, "add", "file.txt")
        git(repo, "commit", "-q", "-m", message)
        return git(repo, "rev-parse", "--short=7", "HEAD")

    def version(self, source_dir, git_exe=None):
        subprocess.run([CMAKE, "-DSOURCE_DIR=" + source_dir, "-DOUTPUT=" + self.header,
                        "-DGIT_EXECUTABLE=" + (GIT if git_exe is None else git_exe), "-P", SCRIPT],
                       env=ENV, check=True, capture_output=True, timeout=60)
        with open(self.header) as f:
            text = f.read()
        quoted = re.search(r'#define DC_VERSION_TEXT "([^"]*)"', text).group(1)
        numbers = re.search(r"#define DC_VERSION_NUMBERS (\S+)", text).group(1)
        dotted = re.search(r'#define DC_VERSION_DOTTED "([^"]*)"', text).group(1)
        self.assertEqual(numbers.replace(",", "."), dotted)
        return quoted, numbers

    def test_tags_and_their_absence(self):
        # (tags to set on the first commit, commits after it, expected text, numbers); the
        # text's {h} is the short hash of HEAD.
        rows = [
            ([], 2, "0.3.0-g{h}", "0,3,0,0"),
            (["v1.2.3"], 0, "1.2.3", "1,2,3,0"),
            (["v1.2"], 2, "1.2-2-g{h}", "1,2,0,2"),
            (["7"], 1, "7-1-g{h}", "7,0,0,1"),
            (["release-candidate"], 1, "0.2.0-g{h}", "0,2,0,0"),
            (["v1.2.3-rc1"], 0, "0.1.0-g{h}", "0,1,0,0"),
            (["v70000.08.1"], 0, "70000.08.1", "65535,8,1,0"),
        ]
        for i, (tags, after, text, numbers) in enumerate(rows):
            with self.subTest(tags=tags, after=after):
                repo = self.repo(1, "r%d" % i)
                for tag in tags:
                    git(repo, "tag", tag)
                head = git(repo, "rev-parse", "--short=7", "HEAD")
                for n in range(after):
                    head = self.commit(repo, "after %d" % n)
                self.assertEqual((text.format(h=head), numbers), self.version(repo))

    def test_changed_tracked_file_marks_dirty(self):
        repo = self.repo(2)
        head = git(repo, "rev-parse", "--short=7", "HEAD")
        with open(os.path.join(repo, "file.txt"), "a") as f:
            f.write("changed\n")
        self.assertEqual(("0.2.0-g%s-dirty" % head, "0,2,0,0"), self.version(repo))
        git(repo, "tag", "v3.1")
        self.assertEqual(("3.1-dirty", "3,1,0,0"), self.version(repo))
        # An untracked file is not a change of the tree.
        git(repo, "checkout", "-q", "file.txt")
        with open(os.path.join(repo, "new.txt"), "w") as f:
            f.write("x\n")
        self.assertEqual(("3.1", "3,1,0,0"), self.version(repo))

    def test_all_digit_commit_hash_is_not_taken_for_a_tag(self):
        """git describe --always prints a bare hash when there is no tag; one of only digits
        looks like a version number."""
        repo = self.repo(1)
        for i in range(400):
            head = self.commit(repo, "try %d" % i)
            if head.isdigit():
                break
        else:
            self.skipTest("no all-digit short hash among 400 commits")
        count = git(repo, "rev-list", "--count", "HEAD")
        self.assertEqual(("0.%s.0-g%s" % (count, head), "0,%s,0,0" % count), self.version(repo))

    def test_outside_a_repository_of_its_own(self):
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)
        outer = self.repo(3, "outer")
        inner = os.path.join(outer, "unpacked")
        os.makedirs(inner)
        for where, git_exe in ((plain, None), (inner, None), (self.repo(1, "r"), "")):
            with self.subTest(where=os.path.basename(where), git=git_exe):
                self.assertEqual(("0.0.0-unknown", "0,0,0,0"), self.version(where, git_exe))

    def test_header_is_rewritten_only_when_the_version_changes(self):
        """The build runs the script every time; users of the header are rebuilt only when
        its file changes."""
        repo = self.repo(1)
        self.version(repo)
        os.utime(self.header, (1000000000, 1000000000))
        self.version(repo)
        self.assertEqual(1000000000, int(os.stat(self.header).st_mtime))
        self.commit(repo, "next")
        self.assertEqual("0,2,0,0", self.version(repo)[1])
        self.assertNotEqual(1000000000, int(os.stat(self.header).st_mtime))


if __name__ == "__main__":
    unittest.main()
