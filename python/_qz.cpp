// The compiled half of the Python module qz: libqz's public calls on Python
// buffers. Every input is any C-contiguous object of the buffer protocol
// (bytes, bytearray, memoryview, array, numpy), held for the whole call so
// that it can be neither resized nor freed while the library reads it with
// the interpreter lock released. Outputs are bytes objects made to the
// library's bound and then cut to what it wrote. A status other than QZ_OK
// raises qz.Error (qz.ParameterError, also a ValueError, for
// QZ_BAD_PARAMETER) with the library's one-line message and the status
// number as its attribute `status`.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "qz.h"

namespace py = pybind11;

namespace {

PyObject* error_type = nullptr;
PyObject* parameter_error_type = nullptr;

// Thrown by the calls below for a status other than QZ_OK; the translator
// registered with the module turns it into the Python exception.
struct Failure {
    qz_status status;
};

void check(qz_status status) {
    if (status != QZ_OK) throw Failure{status};
}

void raise_failure(qz_status status) {
    PyObject* type = status == QZ_BAD_PARAMETER ? parameter_error_type : error_type;
    py::object error = py::reinterpret_borrow<py::object>(type)(qz_status_string(status));
    error.attr("status") = int(status);
    PyErr_SetObject(type, error.ptr());
}

// An input held as one run of bytes for as long as this object lives.
class Input {
  public:
    explicit Input(const py::object& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() { PyBuffer_Release(&view_); }
    const void* data() const { return view_.buf; }
    size_t size() const { return size_t(view_.len); }

  private:
    Py_buffer view_{};
};

// A bytes object of capacity bytes that the library writes with the lock
// released (nothing else can see it yet), then cut to its length.
class Output {
  public:
    explicit Output(size_t capacity) {
        if (capacity > size_t(PY_SSIZE_T_MAX)) throw Failure{QZ_TOO_LARGE};
        object_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(capacity));
        if (!object_) throw py::error_already_set();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Py_XDECREF(object_); }
    void* data() { return PyBytes_AS_STRING(object_); }
    py::bytes finish(size_t length) {
        if (Py_ssize_t(length) != PyBytes_GET_SIZE(object_) && _PyBytes_Resize(&object_, Py_ssize_t(length)) != 0)
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(std::exchange(object_, nullptr));
    }

  private:
    PyObject* object_ = nullptr;
};

py::bytes compress(const py::object& data, uint32_t threads, uint32_t block_size) {
    Input in(data);
    size_t capacity = qz_compress_bound(in.size());
    Output out(capacity);
    const qz_params params{threads, block_size};
    size_t written = 0;
    qz_status status;
    {
        py::gil_scoped_release unlocked;
        status = qz_compress(in.data(), in.size(), out.data(), capacity, &written, &params);
    }
    check(status);
    return out.finish(written);
}

py::bytes decompress(const py::object& data, uint32_t threads) {
    Input in(data);
    uint64_t size = 0;
    check(qz_decompressed_size(in.data(), in.size(), &size));
    if (size > uint64_t(PY_SSIZE_T_MAX)) throw Failure{QZ_TOO_LARGE};
    Output out{size_t(size)};
    const qz_params params{threads, 0};
    size_t written = 0;
    qz_status status;
    {
        py::gil_scoped_release unlocked;
        status = qz_decompress(in.data(), in.size(), out.data(), size_t(size), &written, &params);
    }
    check(status);
    return out.finish(written);
}

py::tuple encode_stream(const py::object& sequence) {
    Input in(sequence);
    size_t n = in.size();
    size_t bound = qz_stream_bound(n);
    if (bound == 0) throw Failure{QZ_TOO_LARGE};
    Output histogram(4 * n), stream(bound);
    size_t stream_size = 0;
    qz_status status;
    {
        py::gil_scoped_release unlocked;
        status = qz_stream_encode(in.data(), n, histogram.data(), stream.data(), bound, &stream_size);
    }
    check(status);
    py::bytes counts = histogram.finish(4 * n);
    return py::make_tuple(counts, stream.finish(stream_size));
}

py::bytes decode_stream(const py::object& histogram, const py::object& stream) {
    Input counts(histogram), words(stream);
    size_t n = counts.size() / 4;
    Output out(n);
    size_t written = 0;
    qz_status status;
    {
        py::gil_scoped_release unlocked;
        status = qz_stream_decode(counts.data(), counts.size(), words.data(), words.size(), out.data(), n, &written);
    }
    check(status);
    return out.finish(written);
}

// Writes the costs of sequence into bits, a writable buffer of as many
// doubles as sequence has bytes, which the Python side makes.
void position_costs_into(const py::object& sequence, const py::object& bits) {
    Input in(sequence);
    Py_buffer out{};
    if (PyObject_GetBuffer(bits.ptr(), &out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw py::error_already_set();
    bool fits =
        size_t(out.len) == in.size() * sizeof(double) && reinterpret_cast<uintptr_t>(out.buf) % alignof(double) == 0;
    qz_status status = QZ_BAD_PARAMETER;
    if (fits) {
        py::gil_scoped_release unlocked;
        status = qz_position_costs(in.data(), in.size(), static_cast<double*>(out.buf));
    }
    PyBuffer_Release(&out);
    check(status);
}

// The figures of qz --analyze as JSON text, which the Python side parses.
py::str analyze_json(const py::object& data, uint32_t threads, uint32_t block_size) {
    Input in(data);
    const qz_params params{threads, block_size};
    char* json = nullptr;
    size_t length = 0;
    qz_status status;
    {
        py::gil_scoped_release unlocked;
        status = qz_analyze_json(in.data(), in.size(), &params, &json, &length);
    }
    std::unique_ptr<char, void (*)(void*)> text(json, qz_free);
    check(status);
    return py::str(text.get(), length);
}

void add_statuses(py::module_& m) {
    static const std::pair<const char*, qz_status> statuses[] = {
        {"OK", QZ_OK},
        {"READ_FAILED", QZ_READ_FAILED},
        {"WRITE_FAILED", QZ_WRITE_FAILED},
        {"NO_MEMORY", QZ_NO_MEMORY},
        {"NO_THREAD", QZ_NO_THREAD},
        {"NOT_QZ", QZ_NOT_QZ},
        {"BAD_VERSION", QZ_BAD_VERSION},
        {"BAD_HEADER", QZ_BAD_HEADER},
        {"TRUNCATED", QZ_TRUNCATED},
        {"BAD_BLOCK", QZ_BAD_BLOCK},
        {"BAD_HISTOGRAM", QZ_BAD_HISTOGRAM},
        {"BAD_STREAM", QZ_BAD_STREAM},
        {"BLOCK_CHECKSUM", QZ_BLOCK_CHECKSUM},
        {"FILE_CHECKSUM", QZ_FILE_CHECKSUM},
        {"TRAILING_GARBAGE", QZ_TRAILING_GARBAGE},
        {"INTERNAL", QZ_INTERNAL},
        {"BAD_PARAMETER", QZ_BAD_PARAMETER},
        {"DST_TOO_SMALL", QZ_DST_TOO_SMALL},
        {"TOO_LARGE", QZ_TOO_LARGE},
        {"UNCODABLE", QZ_UNCODABLE},
    };
    for (const auto& [name, status] : statuses) m.attr(name) = int(status);
}

}  // namespace

PYBIND11_MODULE(_qz, m) {
    m.doc() = "libqz's calls on buffers; use the package qz.";
    error_type = PyErr_NewExceptionWithDoc("qz.Error",
                                           "A libqz call failed: str() is the library's message, "
                                           "status its number.",
                                           PyExc_Exception, nullptr);
    if (!error_type) throw py::error_already_set();
    py::object bases = py::make_tuple(py::reinterpret_borrow<py::object>(error_type),
                                      py::reinterpret_borrow<py::object>(PyExc_ValueError));
    parameter_error_type =
        PyErr_NewExceptionWithDoc("qz.ParameterError", "An argument out of range.", bases.ptr(), nullptr);
    if (!parameter_error_type) throw py::error_already_set();
    m.attr("Error") = py::reinterpret_borrow<py::object>(error_type);
    m.attr("ParameterError") = py::reinterpret_borrow<py::object>(parameter_error_type);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure& f) {
            raise_failure(f.status);
        }
    });
    add_statuses(m);
    m.attr("version") = qz_version_string();
    m.def("compress", &compress, py::arg("data"), py::arg("threads"), py::arg("block_size"));
    m.def("decompress", &decompress, py::arg("data"), py::arg("threads"));
    m.def("encode_stream", &encode_stream, py::arg("sequence"));
    m.def("decode_stream", &decode_stream, py::arg("histogram"), py::arg("stream"));
    m.def("position_costs_into", &position_costs_into, py::arg("sequence"), py::arg("bits"));
    m.def("analyze_json", &analyze_json, py::arg("data"), py::arg("threads"), py::arg("block_size"));
}
