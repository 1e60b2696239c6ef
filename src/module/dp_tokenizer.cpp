// The Python class DpTokenizer: argument conversion and result building
// around the core encoder. Segmentation of a batch runs without the
// interpreter lock.
#include "module/dp_tokenizer.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "encode/dp_tokenizer.hpp"
#include "encode/vocab_json.hpp"
#include "module/args.hpp"
#include "module/errors.hpp"
#include "text/normalize.hpp"
#include "util/thread_pool.hpp"

namespace tarvex::py {

namespace {

// What a tokenizer is rebuilt from when it is pickled: its vocabulary (as
// read, in order) and its unknown token. The file it came from may not exist
// where it is unpickled.
struct DpSource {
  tarvex::VocabEntries vocab;
  std::string unk;
  // (id, position in vocab) by id, for decoding; where tokens share an id
  // the one read last holds it, as in the transformers tokenizer.
  std::vector<std::pair<uint32_t, uint32_t>> by_id;

  void index_ids() {
    by_id.clear();
    by_id.reserve(vocab.size());
    for (size_t k = 0; k < vocab.size(); ++k) by_id.emplace_back(vocab[k].second, static_cast<uint32_t>(k));
    std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t w = 0;
    for (size_t r = 0; r < by_id.size(); ++r) {
      if (r + 1 < by_id.size() && by_id[r + 1].first == by_id[r].first) continue;
      by_id[w++] = by_id[r];
    }
    by_id.resize(w);
  }
  const std::string* token_of(uint32_t id) const {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), id, [](const auto& e, uint32_t v) { return e.first < v; });
    return it != by_id.end() && it->first == id ? &vocab[it->second].first : nullptr;
  }
};

// One int object per id of the vocabulary, shared by every list of ids: a
// list then costs a pointer per token instead of a new int each, which is
// most of the memory of a long text's ids and much of the time of a batch.
struct IdInts {
  std::vector<PyObject*> ints;  // by id; null where the vocabulary has no such id
  static constexpr uint32_t kMaxCached = 1u << 22;

  ~IdInts() {
    for (PyObject* o : ints) Py_XDECREF(o);
  }
  bool fill(const tarvex::VocabEntries& vocab, uint32_t unk_id) {
    uint32_t top = unk_id;
    for (const auto& e : vocab) top = std::max(top, e.second);
    if (top >= kMaxCached) return true;  // sparse, huge ids: made per use
    ints.assign(size_t{top} + 1, nullptr);
    auto put = [&](uint32_t id) {
      if (ints[id]) return true;
      ints[id] = PyLong_FromUnsignedLong(id);
      return ints[id] != nullptr;
    };
    for (const auto& e : vocab)
      if (!put(e.second)) return false;
    return put(unk_id);
  }
  PyObject* get(uint32_t id) const {
    if (id < ints.size() && ints[id]) return Py_NewRef(ints[id]);
    return PyLong_FromUnsignedLong(id);
  }
};

struct DpObject {
  PyObject_HEAD
  tarvex::DpTokenizer* tok;  // owned; null only while construction fails
  DpSource* source;          // owned
  IdInts* ints;              // owned
};

// A new instance of `type` from a parsed vocabulary; sets the error on failure.
PyObject* make_instance(PyTypeObject* type, tarvex::VocabEntries&& vocab, std::string unk) {
  auto built = tarvex::DpTokenizer::from_entries(vocab, unk, tarvex::TrieFilter::from_env());
  if (!built) return raise_error(built.error());
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<DpObject*>(self.get());
  obj->tok = new tarvex::DpTokenizer(std::move(built).value());
  obj->source = new DpSource{std::move(vocab), std::move(unk), {}};
  obj->source->index_ids();
  obj->ints = new IdInts();
  if (!obj->ints->fill(obj->source->vocab, obj->tok->unk_id())) return nullptr;
  return self.release();
}

DpObject* as_dp(PyObject* self) { return reinterpret_cast<DpObject*>(self); }

// UTF-8 of a str, or nullopt with TypeError (a non-str) or the host's
// encoding error (unpaired surrogates) set.
std::optional<std::string> utf8_of(PyObject* obj, const char* argname) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be converted to 'PyString'", argname,
                 Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  // ASCII text is its own UTF-8. Anything else is encoded into a temporary:
  // asking the str for its UTF-8 would make it keep a cached copy for the
  // rest of its life, more than doubling the memory of the caller's texts.
  if (PyUnicode_IS_COMPACT_ASCII(obj))
    return std::string(static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(obj));
  if (!bytes) return std::nullopt;
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyObject* id_list(const std::vector<uint32_t>& ids, const IdInts& ints) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = ints.get(ids[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* dp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = {
        {"vocab_file", ArgKind::Str, true},
        {"unk_token", ArgKind::Object},
    };
    std::vector<ArgValue> values;
    if (!parse_args("DpTokenizer", args, kwargs, specs, values)) return nullptr;
    std::string unk = "<unk>";
    PyObject* unk_obj = arg(specs, values, "unk_token").object;
    if (unk_obj && unk_obj != Py_None) {
      auto s = utf8_of(unk_obj, "unk_token");
      if (!s) return nullptr;
      unk.assign(*s);
    }
    auto vocab = tarvex::read_vocab_file(arg(specs, values, "vocab_file").str);
    if (!vocab) return raise_error(vocab.error());
    return make_instance(type, std::move(vocab).value(), std::move(unk));
  });
}

void dp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_dp(self)->tok;
  delete as_dp(self)->source;
  delete as_dp(self)->ints;
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* dp_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = {{"text", ArgKind::Object, true}};
    std::vector<ArgValue> values;
    if (!parse_args("encode", args, kwargs, specs, values)) return nullptr;
    PyObject* obj = values[0].object;
    // ASCII text is its own UTF-8, read in place: the lock is held and a str
    // never changes, so no copy of a long text is needed.
    if (PyUnicode_Check(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
      std::string_view view(static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
      return id_list(as_dp(self)->tok->encode(view), *as_dp(self)->ints);
    }
    auto text = utf8_of(obj, "text");
    if (!text) return nullptr;
    return id_list(as_dp(self)->tok->encode(*text), *as_dp(self)->ints);
  });
}

PyObject* dp_encode_with_offsets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = {{"text", ArgKind::Object, true}};
    std::vector<ArgValue> values;
    if (!parse_args("encode_with_offsets", args, kwargs, specs, values)) return nullptr;
    auto text = utf8_of(values[0].object, "text");
    if (!text) return nullptr;
    std::vector<uint32_t> ids;
    std::vector<tarvex::DpTokenizer::Span> spans;
    as_dp(self)->tok->encode_with_offsets(*text, ids, spans);
    PyRef id_obj = PyRef::steal(id_list(ids, *as_dp(self)->ints));
    PyRef offsets = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    if (!id_obj || !offsets) return nullptr;
    for (size_t i = 0; i < spans.size(); ++i) {
      PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(spans[i].begin), static_cast<Py_ssize_t>(spans[i].end));
      if (!pair) return nullptr;
      PyList_SET_ITEM(offsets.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return PyTuple_Pack(2, id_obj.get(), offsets.get());
  });
}

PyObject* dp_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = {{"ids", ArgKind::Object, true}};
    std::vector<ArgValue> values;
    if (!parse_args("decode", args, kwargs, specs, values)) return nullptr;
    PyObject* seq = values[0].object;
    if (PyUnicode_Check(seq) || PyBytes_Check(seq)) {
      PyErr_Format(PyExc_TypeError, "argument 'ids': expected a sequence of ints, got '%.200s'", Py_TYPE(seq)->tp_name);
      return nullptr;
    }
    PyRef it = PyRef::steal(PyObject_GetIter(seq));
    if (!it) {
      PyErr_Format(PyExc_TypeError, "argument 'ids': expected a sequence of ints, got '%.200s'", Py_TYPE(seq)->tp_name);
      return nullptr;
    }
    const DpSource& src = *as_dp(self)->source;
    std::string joined;
    for (;;) {
      PyRef item = PyRef::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      if (!PyLong_Check(item.get()) || PyBool_Check(item.get())) {
        PyErr_Format(PyExc_TypeError, "argument 'ids': expected int, got '%.200s'", Py_TYPE(item.get())->tp_name);
        return nullptr;
      }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      const std::string* token = nullptr;
      if (!overflow && v >= 0 && v <= static_cast<long long>(UINT32_MAX)) token = src.token_of(static_cast<uint32_t>(v));
      if (!token) {
        PyRef shown = PyRef::steal(PyObject_Repr(item.get()));
        if (!shown) return nullptr;
        const char* digits = PyUnicode_AsUTF8(shown.get());
        if (!digits) return nullptr;
        return raise_value_error(("decode: id " + std::string(digits) + " is not in the vocabulary").c_str());
      }
      joined += *token;
    }
    std::string text = tarvex::decoded_text(joined);
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  });
}

// Copies every element of `seq` into `out`; false with TypeError set.
bool read_texts(PyObject* seq, std::vector<std::string>& out) {
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "argument 'texts': Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "argument 'texts': '%.200s' object cannot be converted to 'Sequence'",
                 Py_TYPE(seq)->tp_name);
    return false;
  }
  // The reported length only sizes the reservation (capped, since __len__
  // may report anything); the elements come from iteration, which is what
  // defines the sequence's contents.
  Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  out.reserve(std::min(static_cast<size_t>(hint), size_t{1} << 16));
  PyRef it = PyRef::steal(PyObject_GetIter(seq));
  if (!it) return false;
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred();
    auto s = utf8_of(item.get(), "texts");
    if (!s) return false;
    out.push_back(std::move(*s));
  }
}

PyObject* dp_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = {{"texts", ArgKind::Object, true}};
    std::vector<ArgValue> values;
    if (!parse_args("encode_batch", args, kwargs, specs, values)) return nullptr;
    std::vector<std::string> texts;
    if (!read_texts(values[0].object, texts)) return nullptr;
    const tarvex::DpTokenizer& tok = *as_dp(self)->tok;
    // The texts are owned copies and the tokenizer is immutable, so nothing
    // the workers read can change while the lock is released.
    auto ids = without_gil([&] { return tok.encode_batch(texts, ThreadPool::global()); });
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < ids.size(); ++i) {
      PyObject* one = id_list(ids[i], *as_dp(self)->ints);
      if (!one) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), one);
    }
    return list.release();
  });
}

// Pickling: rebuilt by DpTokenizer._from_vocab from the vocabulary (a dict
// in its original order) and the unknown token.
PyObject* dp_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const DpSource& src = *as_dp(self)->source;
    PyRef vocab = PyRef::steal(PyDict_New());
    if (!vocab) return nullptr;
    for (const auto& [token, id] : src.vocab) {
      PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
      PyRef value = PyRef::steal(PyLong_FromUnsignedLong(id));
      if (!key || !value || PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) return nullptr;
    }
    PyRef rebuild = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_vocab"));
    if (!rebuild) return nullptr;
    return Py_BuildValue("(O(Os#))", rebuild.get(), vocab.get(), src.unk.data(), static_cast<Py_ssize_t>(src.unk.size()));
  });
}

PyObject* dp_from_vocab(PyObject* cls, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* vocab = nullptr;
    PyObject* unk_obj = nullptr;
    if (!PyArg_ParseTuple(args, "O!U:_from_vocab", &PyDict_Type, &vocab, &unk_obj)) return nullptr;
    auto unk = utf8_of(unk_obj, "unk_token");
    if (!unk) return nullptr;
    tarvex::VocabEntries entries;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(vocab, &pos, &key, &value)) {
      auto token = utf8_of(key, "vocab");
      if (!token) return nullptr;
      unsigned long long id = PyLong_Check(value) ? PyLong_AsUnsignedLongLong(value) : static_cast<unsigned long long>(-1);
      if (PyErr_Occurred() || id > UINT32_MAX) {
        PyErr_Clear();
        return raise_value_error("_from_vocab: ids must be integers from 0 to 4294967295");
      }
      entries.emplace_back(std::move(*token), static_cast<uint32_t>(id));
    }
    return make_instance(reinterpret_cast<PyTypeObject*>(cls), std::move(entries), std::move(*unk));
  });
}

PyMethodDef g_dp_methods[] = {
    {"__reduce__", dp_reduce, METH_NOARGS, nullptr},
    {"_from_vocab", dp_from_vocab, METH_VARARGS | METH_CLASS, nullptr},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dp_encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode($self, text)\n--\n\n"
     "encode：返回 token id 列表（DP 最少 token，无法匹配时用 unk 兜底）"},
    {"encode_with_offsets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dp_encode_with_offsets)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_with_offsets($self, text)\n--\n\n"
     "(ids, offsets): the ids of encode, and for each token its span (start, end) in text, in characters. "
     "A token's span covers the characters it was made from: a word-end mark covers the white space it "
     "stands for (nothing after the last word), so consecutive spans meet and text[start:end] is the "
     "token's text with each mark written as that white space."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dp_decode)), METH_VARARGS | METH_KEYWORDS,
     "decode($self, ids)\n--\n\n"
     "Text of the ids, as the transformers tokenizer decodes: the tokens joined, every word-end mark a "
     "blank, the ends stripped. ValueError for an id not in the vocabulary."},
    {"encode_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dp_encode_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_batch($self, texts)\n--\n\n"
     "批量 encode：释放 GIL，适合大吞吐"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_dp_slots[] = {
    {Py_tp_doc, const_cast<char*>("DpTokenizer(vocab_file, unk_token=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(dp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dp_dealloc)},
    {Py_tp_methods, g_dp_methods},
    {0, nullptr},
};

PyType_Spec g_dp_spec = {"tarvex_rs.DpTokenizer", sizeof(DpObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                         g_dp_slots};

}  // namespace

PyObject* make_dp_tokenizer_type() { return PyType_FromSpec(&g_dp_spec); }

}  // namespace tarvex::py
