"""The executable's Windows resources, as windres built them, read back with wrestool."""
import os
import shutil
import struct
import subprocess

import pytest

DLL = os.path.join(os.environ.get("ZX_BUILD_DIR", "build"), "app", "zorvadex-resources.dll")
pytestmark = pytest.mark.skipif(not os.path.exists(DLL) or not shutil.which("wrestool"),
                                reason="built without mingw-w64's windres, or icoutils missing")


def raw(kind, name):
    return subprocess.run(["wrestool", "-x", "-R", "--type=%d" % kind, "--name=%d" % name, DLL],
                          check=True, capture_output=True).stdout


def test_resource_list():
    listed = subprocess.run(["wrestool", "-l", DLL], check=True, capture_output=True, text=True).stdout
    found = sorted((int(t), int(n), int(l)) for t, n, l in
                   (line.split()[0:3] for line in listed.splitlines())
                   for t, n, l in [(t.split("=")[1], n.split("=")[1], l.split("=")[1])])
    assert found == sorted([(3, i, 1033) for i in range(1, 8)] + [(14, 32512, 1033), (16, 1, 1033), (24, 1, 1033)])


def test_icon_group():
    group = raw(14, 32512)
    assert struct.unpack_from("<HHH", group) == (0, 1, 7)
    for i, size in enumerate([16, 24, 32, 48, 64, 128, 256]):
        w, h, colours, reserved, planes, bits, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        assert (w, h, colours, reserved, planes, bits, ident) == (size % 256, size % 256, 0, 0, 1, 32, i + 1)
        image = raw(3, i + 1)
        assert len(image) == length
        # PNG, 8-bit RGBA, not interlaced, of the entry's size.
        assert image[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack_from(">IIBBBBB", image, 16) == (size, size, 8, 6, 0, 0, 0)


def test_version_block():
    block = raw(16, 1)
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    assert fixed > 0
    (sig, struc, file_ms, file_ls, prod_ms, prod_ls, mask, flags, os_, type_, subtype, date_ms,
     date_ls) = struct.unpack_from("<13I", block, fixed)
    assert struc == 0x10000
    assert (file_ms, file_ls, prod_ms, prod_ls) == (0x1, 0x80000, 0x1, 0x80000)  # 0.1.8.0
    assert (mask, flags, os_, type_, subtype, date_ms, date_ls) == (0x3F, 0, 0x40004, 1, 0, 0, 0)
    text = block.decode("utf-16-le", errors="replace")
    assert "000004b0" in text
    keys = ["CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion"]
    positions = [text.find(k) for k in keys]
    assert all(p > 0 for p in positions) and positions == sorted(positions)
    for key, value in zip(keys, ["Zorvadex", "Zorvadex", "0.1.8", "Zorvadex", "0.1.8"]):
        assert text[text.find(key) + len(key):].lstrip("\0").startswith(value + "\0")
    translation = block.find("Translation".encode("utf-16-le"))
    assert struct.pack("<HH", 0x0000, 0x04B0) in block[translation + 24:translation + 32]


def test_manifest():
    manifest = raw(24, 1).decode()
    assert 'xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"' in manifest
    assert manifest.count("<dependency>") == 1
    for attribute in ['type="win32"', 'name="Microsoft.Windows.Common-Controls"', 'version="6.0.0.0"',
                      'processorArchitecture="*"', 'publicKeyToken="6595b64144ccf1df"', 'language="*"']:
        assert attribute in manifest
    assert "requestedExecutionLevel" not in manifest and "dpiAware" not in manifest
