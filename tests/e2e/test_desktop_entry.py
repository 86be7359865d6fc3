"""The Linux desktop entry: the .desktop file and the icon files that
scripts/install_desktop_entry.sh (called by scripts/run.sh) puts in the user's data
folder, as desktop-file-validate and the PNG headers see them."""
import os
import shutil
import struct
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "install_desktop_entry.sh")
pytestmark = pytest.mark.skipif(not shutil.which("desktop-file-validate"), reason="desktop-file-utils missing")


def install(tmp_path, program):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "share"), HOME=str(tmp_path))
    return subprocess.run([SCRIPT, program], env=env, capture_output=True, text=True, timeout=60)


def entry(path):
    fields = {}
    for line in path.read_text().splitlines()[1:]:
        key, _, value = line.partition("=")
        fields[key] = value
    return fields


def test_installed_entry_is_valid_and_names_the_program_and_its_icon(tmp_path):
    program = tmp_path / "build run" / "app" / "zorvadex-desktop"
    done = install(tmp_path, str(program))
    assert done.returncode == 0, done.stderr
    desktop = tmp_path / "share" / "applications" / "zorvadex-desktop.desktop"
    check = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout == "", check.stdout + check.stderr
    fields = entry(desktop)
    assert fields["Type"] == "Application"
    assert fields["Name"] == "Zorvadex"
    assert fields["Exec"] == '"%s"' % program
    assert fields["Icon"] == "zorvadex-desktop"
    assert fields["Categories"] == "Utility;"
    # The icon theme gets the artwork of the Windows icon group at each size.
    for size in (32, 128, 256, 512):
        icon = tmp_path / "share" / "icons" / "hicolor" / ("%dx%d" % (size, size)) / "apps" / "zorvadex-desktop.png"
        data = icon.read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack_from(">II", data, 16) == (size, size)


def test_the_template_in_the_tree_is_valid():
    check = subprocess.run(["desktop-file-validate", os.path.join(ROOT, "app", "resources", "linux",
                                                                  "zorvadex-desktop.desktop")],
                           capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout == "", check.stdout + check.stderr


def test_program_paths_that_need_escapes_are_refused(tmp_path):
    done = install(tmp_path, str(tmp_path / "a$b" / "zorvadex-desktop"))
    assert done.returncode == 1
    assert "unsupported characters" in done.stderr
    assert not (tmp_path / "share" / "applications" / "zorvadex-desktop.desktop").exists()
