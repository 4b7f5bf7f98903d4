"""The Python module qz against the library's contract and the qz program.

Runs under ctest with PYTHONPATH at the build's module and QZ_PROGRAM at the
built qz.
"""

import builtins
import math
import os
import random
import subprocess
import threading
import time
from array import array
from pathlib import Path

import pytest

import qz

SAMPLE = Path(__file__).resolve().parents[2] / "sample" / "brown.txt"


def text():
    return SAMPLE.read_bytes()


def random_bytes(n, alphabet=256, seed=1):
    rng = random.Random(seed)
    return bytes(rng.randrange(alphabet) for _ in range(n))


INPUTS = {
    "empty": b"",
    "one byte": b"\x07",
    "one value": b"a" * 5000,
    "text": text(),
    "random": random_bytes(30000),
    "four values": random_bytes(70000, alphabet=4, seed=2),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("threads,block_size", [(0, 0), (1, 1024), (3, 65536)])
def test_compress_round_trips(name, threads, block_size):
    data = INPUTS[name]
    packed = qz.compress(data, threads=threads, block_size=block_size)
    assert isinstance(packed, bytes)
    assert qz.decompress(packed, threads=threads) == data
    # The bytes do not depend on the threads.
    assert qz.compress(data, threads=1, block_size=block_size) == packed


def views(data):
    """The same bytes as each kind of buffer the module takes."""
    kinds = [bytes(data), bytearray(data), memoryview(data), memoryview(b"xx" + data + b"yy")[2:-2],
             array("B", data)]
    try:
        import numpy
    except ImportError:
        return kinds
    return kinds + [numpy.frombuffer(data, dtype=numpy.uint8)]


def test_every_buffer_kind_gives_the_same_output():
    data = text()[:20000]
    packed = qz.compress(data)
    histogram, stream = qz.encode_stream(data)
    costs = list(qz.position_costs(data))
    for view in views(data):
        assert qz.compress(view) == packed, type(view)
        assert qz.encode_stream(view) == (histogram, stream), type(view)
        assert list(qz.position_costs(view)) == costs, type(view)
    for view in views(packed):
        assert qz.decompress(view) == data, type(view)
    for h, s in zip(views(histogram), views(stream)):
        assert qz.decode_stream(h, s) == data, type(h)


def test_compress_is_the_programs_output():
    program = os.environ.get("QZ_PROGRAM")
    if not program:
        pytest.skip("QZ_PROGRAM names no qz program")
    cases = [(text(), [], {}), (text(), ["-B", "4K", "-T", "2"], {"block_size": 4096, "threads": 2}),
             (random_bytes(50000), ["-B", "16K"], {"block_size": 16384}), (b"", [], {}),
             (text() * 30, ["-T", "3"], {"threads": 3})]
    for data, options, params in cases:
        written = subprocess.run([program, "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout
        assert qz.compress(data, **params) == written, (options, len(data))


@pytest.mark.parametrize("name", INPUTS)
def test_stream_round_trips(name):
    data = INPUTS[name]
    histogram, stream = qz.encode_stream(data)
    assert len(histogram) == 4 * len(data)
    assert len(stream) % 4 == 0
    assert qz.decode_stream(histogram, stream) == data
    # The histogram is the gap counts: one count a position, adding up to n.
    counts = array("I", histogram)
    assert sum(counts) == len(data)


def expect_error(status, message, call, *args):
    with pytest.raises(qz.Error) as caught:
        call(*args)
    assert caught.value.status == status
    assert str(caught.value) == message
    return caught.value


def test_damaged_streams_raise_the_librarys_message():
    data = text()[:30000]
    histogram, stream = qz.encode_stream(data)
    cases = [
        (histogram, b"\xff" * len(stream), qz.BAD_STREAM, "damaged block (its code stream does not decode)"),
        (histogram, stream[: len(stream) // 2], qz.TRUNCATED, "file ends early (truncated)"),
        (histogram, b"", qz.TRUNCATED, "file ends early (truncated)"),
        (b"\x02\x00\x00\x00" * len(data), stream, qz.BAD_HISTOGRAM,
         "damaged block (its histogram does not decode)"),
    ]
    for h, s, status, message in cases:
        expect_error(status, message, qz.decode_stream, h, s)


def test_position_costs_are_the_streams_length():
    for name, data in INPUTS.items():
        bits = qz.position_costs(data)
        assert len(bits) == len(data), name
        assert all(b >= 0 and math.isfinite(b) for b in bits), name
        _, stream = qz.encode_stream(data)
        # One segment: the coder spends the model's length, its start and its
        # flush (a few words) and a fraction of a bit a renormalisation.
        spent = 8 * len(stream)
        total = math.fsum(bits)
        assert total <= spent, name
        assert spent - total <= 160 + 0.001 * len(data), (name, spent - total)
    # A sequence of one value costs its first byte alone.
    assert math.fsum(qz.position_costs(b"z" * 1000)) <= 8


def test_position_costs_array_type(monkeypatch):
    data = text()[:5000]
    numpy = pytest.importorskip("numpy")
    with_numpy = qz.position_costs(data)
    assert isinstance(with_numpy, numpy.ndarray) and with_numpy.dtype == numpy.float64

    real_import = builtins.__import__

    def no_numpy(name, *args, **kwargs):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("numpy is hidden")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_numpy)
    plain = qz.position_costs(data)
    assert isinstance(plain, array) and plain.typecode == "d"
    assert list(plain) == list(with_numpy)


def test_damaged_or_foreign_files_raise_the_librarys_message():
    data = text()
    packed = qz.compress(data, block_size=16384)
    middle = bytearray(packed)
    middle[len(packed) // 2] ^= 0x10
    expect_error(qz.NOT_QZ, "not a qz file", qz.decompress, data)
    expect_error(qz.NOT_QZ, "not a qz file", qz.decompress, b"")
    expect_error(qz.TRUNCATED, "file ends early (truncated)", qz.decompress, packed[:-5])
    expect_error(qz.TRAILING_GARBAGE, "trailing bytes that are not a qz file", qz.decompress, packed + b"junk!")
    with pytest.raises(qz.Error) as caught:
        qz.decompress(bytes(middle))
    assert caught.value.status in (qz.BAD_BLOCK, qz.BAD_HISTOGRAM, qz.BAD_STREAM, qz.BLOCK_CHECKSUM)
    assert str(caught.value).startswith("damaged block")


def test_bad_arguments():
    error = expect_error(qz.BAD_PARAMETER, "invalid parameter", qz.compress, b"abc", 0, 1000)
    assert isinstance(error, ValueError)
    for call in (lambda: qz.compress(b"abc", threads=-1), lambda: qz.compress(b"abc", block_size=1 << 32),
                 lambda: qz.decompress(qz.compress(b"abc"), threads=-2)):
        with pytest.raises(ValueError):
            call()
    for call in (lambda: qz.compress("text"), lambda: qz.decompress(None), lambda: qz.encode_stream(3),
                 lambda: qz.compress(b"abc", threads=1.5)):
        with pytest.raises(TypeError):
            call()
    # A buffer with gaps between its bytes is refused, not read around.
    with pytest.raises(BufferError):
        qz.compress(memoryview(b"abcdef")[::2])


@pytest.mark.parametrize("call", ["compress", "decompress"])
def test_the_library_runs_without_the_interpreter_lock(call):
    data = text() * 20
    argument = data if call == "compress" else qz.compress(data)
    state = {}

    def work():
        state["start"] = time.monotonic()
        getattr(qz, call)(argument, threads=1)
        state["end"] = time.monotonic()

    worker = threading.Thread(target=work)
    worker.start()
    # Held through the call, the lock would let this loop see the worker
    # inside it for one switch interval at most.
    first = last = None
    while worker.is_alive():
        if "start" in state and "end" not in state:
            last = time.monotonic()
            first = first or last
    worker.join()
    took = state["end"] - state["start"]
    assert first is not None and last - first >= 0.5 * took, (first, last, took)


def test_analyze_measures_data_and_its_qz_file_alike():
    data = text()
    figures = qz.analyze(data, block_size=65536)
    assert figures["block_size"] == 65536
    blocks = figures["blocks"]
    assert len(blocks) == figures["whole"]["blocks"] == -(-len(data) // 65536)
    assert [b["positions"] for b in blocks] == [65536, 65536, len(data) - 2 * 65536]
    assert figures["whole"]["positions"] == len(data)
    packed = qz.compress(data, block_size=65536)
    # The file holds the histograms and streams the figures count, and a
    # file is measured as the data it was made of.
    assert sum(b["histogram_bytes"] + b["stream_bytes"] for b in blocks) < len(packed)
    assert qz.analyze(packed) == figures
    assert qz.analyze(bytearray(packed), threads=2) == figures
    assert qz.analyze(b"")["whole"]["positions"] == 0


def test_analyze_raises_the_librarys_message():
    packed = qz.compress(text(), block_size=16384)
    expect_error(qz.TRUNCATED, "file ends early (truncated)", qz.analyze, packed[:-5])
    error = expect_error(qz.BAD_PARAMETER, "invalid parameter", qz.analyze, b"abc", 0, 1000)
    assert isinstance(error, ValueError)
