/*
 * Parses a CPython call's positional and keyword arguments against a list of ArgSpec entries into
 * a parallel vector of ArgValue, converting each given value by its kind and filling defaults for
 * omitted optional ones. parse_args returns false with a Python exception set, naming the
 * function, at the first problem. arg() then reads a parsed value by parameter name.
 */
#include "module/args.hpp"

#include <cstring>
#include <string_view>

namespace tarvex::py {

namespace {

// A parameter counts as a path purely by its name's suffix, such as out_dir or vocab_file.
bool is_path_arg(std::string_view name) {
  return name.ends_with("_file") || name.ends_with("_dir") || name.ends_with("_path");
}

bool convert(const char* func, const ArgSpec& param, PyObject* obj, ArgValue& out) {
  switch (param.kind) {
    case ArgKind::Object:
      out.object = obj;
      return true;
    case ArgKind::Str: {
      const bool path = is_path_arg(param.name);
      // A path is whatever open() takes: str, bytes or an os.PathLike such
      // as pathlib.Path, through os.fspath().
      PyRef fs_path;
      // Only non-str objects go through os.fspath; an error other than TypeError from it is passed
      // on unchanged.
      if (path && !PyUnicode_Check(obj)) {
        fs_path = PyRef::steal(PyOS_FSPath(obj));
        if (!fs_path) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
          PyErr_Clear();
          PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, bytes or os.PathLike, not %.200s", func,
                       param.name, Py_TYPE(obj)->tp_name);
          return false;
        }
        obj = fs_path.get();
      }
      // Bytes are taken verbatim only for paths; a non-path Str parameter accepts str alone.
      if (path && PyBytes_Check(obj)) {
        out.str.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
      } else {
        if (!PyUnicode_Check(obj)) {
          PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", func, param.name,
                       Py_TYPE(obj)->tp_name);
          return false;
        }
        Py_ssize_t len = 0;
        // Fails, with the exception set, for a str holding lone surrogates.
        const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
        if (!s) return false;
        out.str.assign(s, static_cast<size_t>(len));
      }
      // The system would read a path only up to its first NUL, and so
      // silently open another file; refuse it as open() does.
      if (path && out.str.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
      }
      return true;
    }
    case ArgKind::Bool:
      // Strict: 0 and 1 are rejected, only True and False pass.
      if (!PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", func, param.name,
                     Py_TYPE(obj)->tp_name);
        return false;
      }
      out.flag = obj == Py_True;
      return true;
    case ArgKind::Count: {
      // bool is a subclass of int, so True passes here as 1.
      if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.200s", func, param.name,
                     Py_TYPE(obj)->tp_name);
        return false;
      }
      // Negative values are caught before conversion, so they get their own message.
      int sign = _PyLong_Sign(obj);
      if (sign < 0) {
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be a non-negative int", func, param.name);
        return false;
      }
      unsigned long long v = PyLong_AsUnsignedLongLong(obj);
      // -1 is also the valid result for 2**64-1, so only a set exception marks overflow.
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is too large", func, param.name);
        return false;
      }
      out.count = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool parse_args(const char* func, PyObject* args, PyObject* kwargs, const std::vector<ArgSpec>& specs,
                std::vector<ArgValue>& out) {
  Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(npos) > specs.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)", func, specs.size(),
                 npos);
    return false;
  }
  std::vector<PyObject*> given(specs.size(), nullptr);
  // Positionals fill the first slots in spec order; keywords then go to the slot whose name
  // matches exactly.
  for (Py_ssize_t i = 0; i < npos; ++i) given[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (!k) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
        return false;
      }
      size_t idx = specs.size();
      for (size_t i = 0; i < specs.size(); ++i)
        if (std::strcmp(specs[i].name, k) == 0) idx = i;
      if (idx == specs.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, k);
        return false;
      }
      // For specs (text, out_dir), f("a", text="b") fails here with multiple values for 'text'.
      if (given[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, k);
        return false;
      }
      given[idx] = value;
    }
  }
  out.assign(specs.size(), ArgValue{});
  for (size_t i = 0; i < specs.size(); ++i) {
    const ArgSpec& param = specs[i];
    if (!given[i]) {
      if (param.required) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", func, param.name);
        return false;
      }
      // Omitted optional arguments get the spec's count and bool defaults whatever their kind; the
      // string stays empty when def_str is null.
      out[i].count = param.def_count;
      out[i].flag = param.def_bool;
      if (param.def_str) out[i].str = param.def_str;
      continue;
    }
    if (!convert(func, param, given[i], out[i])) return false;
  }
  return true;
}

// values must be parallel to specs, as parse_args leaves them; an unknown name returns a shared
// default ArgValue instead of failing.
const ArgValue& arg(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& values, const char* name) {
  for (size_t i = 0; i < specs.size(); ++i)
    if (std::strcmp(specs[i].name, name) == 0) return values[i];
  static const ArgValue none;
  return none;
}

}  // namespace tarvex::py
