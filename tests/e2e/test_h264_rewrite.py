"""The SPS rewrite on real H.264 from libx264, checked with ffmpeg's own parser
(trace_headers) and decoder (framemd5).

The streams are the fake phone's samples, cut into the packets a phone sends
(configuration, then one access unit per frame) and passed through the rewrite one
packet at a time, as the packet reader does.
"""

import os
import re
import struct
import subprocess

import pytest

import fake_scrcpy

BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD, "tests", "h264_rewrite")

EMPTY_VUI = [(name, 0) for name in (
    "aspect_ratio_info_present_flag", "overscan_info_present_flag",
    "video_signal_type_present_flag", "chroma_loc_info_present_flag",
    "timing_info_present_flag", "nal_hrd_parameters_present_flag",
    "vcl_hrd_parameters_present_flag", "pic_struct_present_flag")]
RESTRICTION = [("bitstream_restriction_flag", 1), ("motion_vectors_over_pic_boundaries_flag", 1),
               ("max_bytes_per_pic_denom", 2), ("max_bits_per_mb_denom", 1),
               ("log2_max_mv_length_horizontal", 15), ("log2_max_mv_length_vertical", 15),
               ("max_num_reorder_frames", 0)]
TRAILING = {"rbsp_stop_one_bit", "rbsp_alignment_zero_bit"}

# (sample, trimmed as a phone encoder writes it, rewritten)
CASES = [
    ("baseline", True, True),   # no VUI
    ("main", True, True),       # VUI with aspect ratio, colour, timing, HRD; no B-frames
    ("scaling", True, True),    # high profile, scaling matrix, no B-frames
    ("high", True, False),      # B-frames: picture order count type 0
    ("high", False, False),     # x264's own restriction: two frames of reordering
    ("baseline", False, False),  # x264's own restriction already says no reordering
]


def ffmpeg(*args):
    return subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", *args], capture_output=True,
                          text=True, timeout=120, check=True)


def sps_fields(path):
    """(name, value) of the first SPS's fields, trailing bits left out."""
    err = ffmpeg("-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-").stderr
    fields, inside = [], False
    for line in err.splitlines():
        body = line.split("] ", 1)[-1].strip()
        match = re.fullmatch(r"\d+\s+(\S+)\s+[01]+ = (-?\d+)", body)
        if match is None:
            if inside and fields:
                break
            inside = body == "Sequence Parameter Set"
        elif inside and match.group(1) not in TRAILING:
            fields.append((match.group(1), int(match.group(2))))
    assert fields, err[-2000:]
    return fields


def decoded_frames(path):
    out = ffmpeg("-i", path, "-f", "framemd5", "-").stdout
    return [line for line in out.splitlines() if not line.startswith("#")]


def rewrite(packets):
    framed = b"".join(struct.pack(">I", len(p)) + p for p in packets)
    out = subprocess.run([TOOL], input=framed, capture_output=True, timeout=60, check=True).stdout
    result = []
    while out:
        (n,) = struct.unpack(">I", out[:4])
        result.append(out[4:4 + n])
        out = out[4 + n:]
    return result


def without_sps(packet):
    for unit in fake_scrcpy.nal_units(packet):
        if unit[0] & 0x1F == 7:
            packet = packet.replace(unit, b"<SPS>")
    return packet


def expected_rewrite(fields):
    """The fields with "no reordering" written after the VUI's other fields."""
    names = [name for name, _ in fields]
    refs = dict(fields)["max_num_ref_frames"]
    if dict(fields)["vui_parameters_present_flag"]:
        kept = fields[:names.index("bitstream_restriction_flag")]
    else:
        kept = fields[:names.index("vui_parameters_present_flag")]
        kept += [("vui_parameters_present_flag", 1)] + EMPTY_VUI
    return kept + RESTRICTION + [("max_dec_frame_buffering", refs or 1)]


@pytest.mark.parametrize("kind,trim,rewritten", CASES,
                         ids=[f"{k}-{'phone' if t else 'x264'}" for k, t, _ in CASES])
def test_rewrite_seen_by_ffmpeg(tmp_path, kind, trim, rewritten):
    data = fake_scrcpy.make_stream(kind, str(tmp_path), trim=trim)
    sample = fake_scrcpy.split_sample(data, 0, 0)
    packets = [sample.config] + [frame for _, frame in sample.frames]
    out = rewrite(packets)

    assert len(out) == len(packets)
    assert [without_sps(p) for p in out] == [without_sps(p) for p in packets]
    # x264 repeats SPS and PPS in every IDR access unit: the configuration and those
    # key frames change (or not) together; every other packet passes as it came.
    with_sps = [without_sps(p) != p for p in packets]
    assert with_sps[0] and sum(with_sps) > 1
    assert [o != p for o, p in zip(out, packets)] == [w and rewritten for w in with_sps]

    source, result = tmp_path / "source.h264", tmp_path / "rewritten.h264"
    source.write_bytes(b"".join(packets))
    result.write_bytes(b"".join(out))
    before, after = sps_fields(str(source)), sps_fields(str(result))
    assert after == (expected_rewrite(before) if rewritten else before)

    frames = decoded_frames(str(source))
    assert len(frames) == len(sample.frames)
    assert decoded_frames(str(result)) == frames


def test_samples_have_the_sps_a_phone_writes(tmp_path):
    """The fake phone's streams lack x264's bitstream restriction, as phone encoders'
    mostly do, and decode like x264's own output."""
    for kind, absent in (("baseline", "vui_parameters_present_flag"),
                         ("main", "bitstream_restriction_flag")):
        trimmed = tmp_path / f"{kind}.h264"
        trimmed.write_bytes(fake_scrcpy.make_stream(kind, str(tmp_path)))
        original = tmp_path / f"{kind}-x264.h264"
        original.write_bytes(fake_scrcpy.make_stream(kind, str(tmp_path), trim=False))
        fields = sps_fields(str(trimmed))
        assert dict(fields)[absent] == 0
        assert "max_num_reorder_frames" not in dict(fields)
        assert fields == sps_fields(str(original))[:len(fields) - 1] + [(absent, 0)]
        assert decoded_frames(str(trimmed)) == decoded_frames(str(original))
