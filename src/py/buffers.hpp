// Reading numeric arrays through the buffer protocol. Any one-dimensional buffer
// of real numbers (signed and unsigned integers of every width, bool, 16-, 32-
// and 64-bit floats, either byte order, any stride) is read in one native loop
// with the values the item-by-item sequence path would give: each item as
// Python's float() of it, integers rounded to the nearest double.
//
// Shapes are left to the sequence path: a buffer of any other dimension, item
// type or layout returns "not read" so the caller falls back to iterating the
// object, which keeps that path's results and errors.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

namespace quillmar::py {

// What a buffer read did.
enum class BufferRead {
    Done,      // out holds the items
    NotRead,   // not such a buffer; no exception is set
    Failed,    // an exception is set (out of memory, a byte out of range)
};

// Items as doubles (or narrowed to float, as converting each float() would).
BufferRead read_numbers(PyObject* o, std::vector<double>& out);
BufferRead read_numbers(PyObject* o, std::vector<float>& out);

// Integer items as bytes. An item outside 0..255 fails with the OverflowError
// the item-by-item conversion raises; non-integer items are not read.
BufferRead read_bytes(PyObject* o, std::vector<uint8_t>& out);

}  // namespace quillmar::py
