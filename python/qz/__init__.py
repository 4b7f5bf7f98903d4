"""qz: the qz compressor's library, libqz, from Python.

Every function takes its data as any contiguous bytes-like object (bytes,
bytearray, memoryview, array, numpy array) and releases the interpreter
lock while the library works. A failure raises Error, whose str() is the
library's one-line message and whose ``status`` is the library's status
number (the module's constants: NOT_QZ, TRUNCATED, BAD_STREAM, ...); an
argument out of range raises ParameterError, which is a ValueError too.
"""

import json
from array import array

from . import _qz
from ._qz import (  # noqa: F401
    OK, READ_FAILED, WRITE_FAILED, NO_MEMORY, NO_THREAD, NOT_QZ, BAD_VERSION,
    BAD_HEADER, TRUNCATED, BAD_BLOCK, BAD_HISTOGRAM, BAD_STREAM,
    BLOCK_CHECKSUM, FILE_CHECKSUM, TRAILING_GARBAGE, INTERNAL, BAD_PARAMETER,
    DST_TOO_SMALL, TOO_LARGE, UNCODABLE, Error, ParameterError)

__version__ = _qz.version
__all__ = ["compress", "decompress", "encode_stream", "decode_stream",
           "position_costs", "analyze", "Error", "ParameterError"]

_UINT32_END = 1 << 32


def _count(name, value):
    """A count parameter of qz_params: an int from 0 to 2**32 - 1."""
    try:
        value = value.__index__()
    except AttributeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not 0 <= value < _UINT32_END:
        raise ValueError(f"{name} must be from 0 to {_UINT32_END - 1}, not {value}")
    return value


def compress(data, threads=0, block_size=0):
    """data as one qz file: the bytes the qz program writes with the same
    block size. threads 0 is one a processor; block_size 0 is 4 MiB, else
    1024 to 4194304."""
    return _qz.compress(data, _count("threads", threads), _count("block_size", block_size))


def decompress(data, threads=0):
    """The bytes of the qz file (or files, one after another) in data,
    every block's checksum and the whole's verified."""
    return _qz.decompress(data, _count("threads", threads))


def encode_stream(seq):
    """(histogram, stream) of a sequence of fewer than 2**29 bytes, as qz_e
    writes them: its gap counts as little-endian 32-bit words, and its code
    stream, decoded back and compared before they are handed out."""
    return _qz.encode_stream(seq)


def decode_stream(histogram, stream):
    """The sequence that stream codes with histogram, as qz_d decodes it."""
    return _qz.decode_stream(histogram, stream)


def _float64_array(n):
    """n zeroed doubles: numpy's float64 array when numpy is importable,
    else array('d')."""
    try:
        import numpy
    except ImportError:
        return array("d", bytes(8 * n))
    return numpy.zeros(n, dtype=numpy.float64)


def position_costs(seq):
    """The model's code length in bits at each position of seq (fewer than
    2**29 bytes): their sum is the ideal length of its code stream."""
    size = memoryview(seq).nbytes
    bits = _float64_array(size)
    _qz.position_costs_into(seq, bits)
    return bits


def analyze(data, threads=0, block_size=0):
    """The figures of qz --analyze as a dict: a qz file is measured block by
    block as it is cut, anything else as compress would cut and code it
    (docs/api.md lists the fields)."""
    return json.loads(_qz.analyze_json(data, _count("threads", threads), _count("block_size", block_size)))
