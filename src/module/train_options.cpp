/*
 * Builds the parameter lists of the three training functions (corpus file, iterable, parquet) from
 * one option table, kOptions, and turns parsed values into a TrainConfig. train_arg_specs puts the
 * source and out_dir first, then each option whose source mask names the function. make_config
 * takes the values parsed against those same specs and hands them to the options' setters by name.
 * The same table yields the docstring signature, the per-option help lines and the command line's
 * Python option table, so an option added there appears in all of them. validate_config and
 * check_ray_host run after parsing and report failures as Python exceptions; WorkerEnvGuard sets
 * MP_PY_WORKER for the length of a call and puts the old value back afterwards.
 */
#include "module/train_options.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "module/errors.hpp"
#include "util/env.hpp"

namespace tarvex::py {

namespace {

// Each Source owns one bit, and an option's `sources` is an OR of them. kAll is 0b111, every
// function; chunk_size's kIter | kParquet is 0b110, which leaves out the file function.
constexpr unsigned kFile = 1u << static_cast<unsigned>(Source::File);
constexpr unsigned kIter = 1u << static_cast<unsigned>(Source::Iter);
constexpr unsigned kParquet = 1u << static_cast<unsigned>(Source::Parquet);
constexpr unsigned kAll = kFile | kIter | kParquet;

using Setter = void (*)(TrainConfig&, const ArgValue&);

// One parameter of the training functions. `help` names other options as
// {name}: the docstrings show them as name, the command line as --name.
struct TrainOption {
  const char* name;
  ArgKind kind;
  uint64_t def_count;
  bool def_bool;
  const char* def_str;
  unsigned sources;  // the functions that take it
  bool cli;          // listed with the command line's generic options
  const char* help;
  Setter set;        // where it goes in the TrainConfig; null: read by the entry point itself
};

// Only the default of the option's own kind is filled; the others stay zero or null. Without a
// setter the option is parsed, documented and listed, but make_config copies nothing from it.
constexpr TrainOption count(const char* name, uint64_t def, unsigned sources, bool cli, const char* help,
                            Setter set = nullptr) {
  return TrainOption{name, ArgKind::Count, def, false, nullptr, sources, cli, help, set};
}
constexpr TrainOption flag(const char* name, bool def, unsigned sources, bool cli, const char* help,
                           Setter set = nullptr) {
  return TrainOption{name, ArgKind::Bool, 0, def, nullptr, sources, cli, help, set};
}

// The lambdas capture nothing, so they convert to the Setter function pointer. TO_COUNT narrows
// the 64-bit parsed count to the field's declared type.
#define TO_COUNT(field) [](TrainConfig& c, const ArgValue& v) { c.field = static_cast<decltype(c.field)>(v.count); }
#define TO_FLAG(field) [](TrainConfig& c, const ArgValue& v) { c.field = v.flag; }

// Every option of the three training functions, once, in signature order
// (after the source and out_dir): the argument parsing, the TrainConfig,
// the docstrings and the command line's options are all made from it.
constexpr TrainOption kOptions[] = {
    TrainOption{"text_column", ArgKind::Str, 0, false, "text", kParquet, false, "the column holding the texts",
                nullptr},
    count("max_docs", 0, kParquet, false, "stop after this many non-blank texts (the first ones); 0 = all"),
    count("batch_size", 8192, kParquet, false, "parquet rows read at a time"),
    flag("recursive", true, kParquet, false, "read every parquet file below a folder"),
    count("num_merges", 50000, kAll, true,
          "upper bound on merge steps; training may stop earlier (aim reached, nothing left to merge)",
          TO_COUNT(num_merges)),
    count("aim_token_num", 20000, kAll, false,
          "vocabulary size to stop at, the five special tokens included; 0 = no limit (then {num_merges} decides)",
          TO_COUNT(aim_token_num)),
    count("n_max", 6, kAll, true, "longest sequence merged in one step, in tokens (at most 16)"),
    count("max_token_chars", 0, kAll, true,
          "longest merged token in characters, the end-of-word mark counting as one; 0 = no limit",
          TO_COUNT(max_token_chars)),
    count("num_workers", 0, kAll, true, "threads (or worker processes with {multi_process}); 0 = one per processor",
          TO_COUNT(num_workers)),
    flag("multi_process", false, kAll, true,
         "keep the corpus in worker processes and only the statistics in this one (same result); it pays when "
         "the corpus is larger than one machine's memory, on a Ray cluster",
         TO_FLAG(multi_process)),
    flag("use_heap", false, kAll, true, "select candidates through a heap instead of scanning the statistics (same "
         "result)", TO_FLAG(use_heap)),
    count("max_docs", 0, kIter, false, "stop after this many non-blank texts (the first ones); 0 = all"),
    count("chunk_size", 4096, kIter | kParquet, true, "texts collected before they are counted"),
    count("n_min", 2, kAll, true, "shortest sequence merged in one step, in tokens (at least 2)"),
    flag("forbid_punct_word_mix", false, kAll, true,
         "never merge letters or digits with punctuation or symbols into one token", TO_FLAG(forbid_punct_word_mix)),
    flag("forbid_punct_tokens", false, kAll, true,
         "never make tokens holding punctuation or symbols, except as the allow_* options say",
         TO_FLAG(forbid_punct_tokens)),
    flag("allow_space_punct_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow punctuation-only words such as '.\u0120'", TO_FLAG(allow_space_punct_tokens)),
    flag("allow_abbrev_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow abbreviations and numbers with dots such as 'U.S.\u0120' or '3.14\u0120'",
         TO_FLAG(allow_abbrev_tokens)),
    flag("allow_hyphen_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow hyphenated words such as 'well-known\u0120'", TO_FLAG(allow_hyphen_tokens)),
    flag("allow_word_final_punct_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow a word followed by 1-3 closing punctuation marks, such as 'end.\u0120'",
         TO_FLAG(allow_word_final_punct_tokens)),
    flag("allow_apostrophe_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow words with apostrophes such as \"don't\u0120\"",
         TO_FLAG(allow_apostrophe_tokens)),
    flag("allow_cross_word_punct_word_mix_tokens", false, kAll, true,
         "with {forbid_punct_tokens}: allow tokens of two or more whole words, each of them valid by the rules above",
         TO_FLAG(allow_cross_word_punct_word_mix_tokens)),
    count("cross_word_start_vocab", 0, kAll, true,
          "hold back tokens spanning two or more words until the vocabulary has this many tokens; 0 = no "
          "restriction",
          TO_COUNT(cross_word_start_vocab)),
    count("max_token_words", 0, kAll, true, "most word ends in one token; 0 = no limit", TO_COUNT(max_token_words)),
    flag("forbid_incomplete_cross_word", false, kAll, true,
         "a token that contains a word end must itself end at a word end", TO_FLAG(forbid_incomplete_cross_word)),
    count("sample_docs", 0, kAll, false,
          "train on a uniform random sample of this many non-blank texts, drawn in one pass holding only the "
          "sample (for a corpus larger than memory); 0 = all texts",
          TO_COUNT(sample_docs)),
    count("seed", 0, kAll, false, "picks the {sample_docs} sample: the same seed gives the same sample on every run",
          TO_COUNT(seed)),
};

#undef TO_COUNT
#undef TO_FLAG

// True when the option's mask has the bit of `source`.
bool takes(const TrainOption& o, Source source) { return o.sources & (1u << static_cast<unsigned>(source)); }

// The first two parameters of each function.
std::vector<ArgSpec> leading_specs(Source source) {
  // These come first and are required, so they are the positional parameters in this order.
  // parse_args fills values in spec order, which the lookups by name rely on.
  std::vector<ArgSpec> s;
  switch (source) {
    case Source::File:
      s.push_back(ArgSpec{"corpus_file", ArgKind::Str, true});
      break;
    case Source::Iter:
      s.push_back(ArgSpec{"texts", ArgKind::Object, true});
      break;
    case Source::Parquet:
      s.push_back(ArgSpec{"parquet_path", ArgKind::Str, true});
      break;
  }
  s.push_back(ArgSpec{"out_dir", ArgKind::Str, true});
  return s;
}

// The help text with {name} written as `dash` + name (dashes for the
// command line's underscores when `dash` is "--").
std::string render_help(std::string_view help, std::string_view dash) {
  // Turns {name} into `dash` + name. For example, "then {num_merges} decides" becomes "then
  // --num-merges decides" with "--", and "then num_merges decides" with "".
  std::string out;
  for (size_t i = 0; i < help.size(); ++i) {
    const size_t close = help[i] == '{' ? help.find('}', i) : std::string_view::npos;
    // A '{' with no later '}' is copied as an ordinary character.
    if (close == std::string_view::npos) {
      out += help[i];
      continue;
    }
    std::string name(help.substr(i + 1, close - i - 1));
    // Underscores become dashes only for a non-empty prefix, so docstrings keep the Python
    // spelling.
    if (!dash.empty()) std::replace(name.begin(), name.end(), '_', '-');
    out += std::string(dash) + name;
    // The loop's ++i then steps past the '}'.
    i = close;
  }
  return out;
}

const char* source_name(Source s) {
  switch (s) {
    case Source::File:
      return "file";
    case Source::Iter:
      return "iter";
    case Source::Parquet:
      return "parquet";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

}  // namespace

// For Source::File this gives corpus_file, out_dir, then num_merges, aim_token_num, n_max and so
// on. text_column, batch_size, recursive, chunk_size and both max_docs entries are left out,
// because their masks lack kFile.
std::vector<ArgSpec> train_arg_specs(Source source) {
  std::vector<ArgSpec> s = leading_specs(source);
  for (const TrainOption& o : kOptions)
    if (takes(o, source)) s.push_back(ArgSpec{o.name, o.kind, false, o.def_count, o.def_bool, o.def_str});
  return s;
}

// `v` must be indexed like `specs`, the result of parse_args on those specs, because a setter
// receives v[i] for the spec whose name matches. Options without a setter (n_min, n_max,
// chunk_size, max_docs and the parquet ones) are read by the callers or, for n_min and n_max, just
// below.
TrainConfig make_config(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& v) {
  TrainConfig cfg;
  for (const TrainOption& o : kOptions) {
    if (!o.set) continue;
    for (size_t i = 0; i < specs.size(); ++i)
      if (std::string_view(specs[i].name) == o.name) o.set(cfg, v[i]);
  }
  // n_min and n_max are in every function's specs (kAll), so the lookups find them; make_n_values
  // builds the merge lengths from the pair.
  cfg.n_values = make_n_values(static_cast<size_t>(arg(specs, v, "n_min").count),
                               static_cast<size_t>(arg(specs, v, "n_max").count));
  cfg.recompute_each_step = false;
  // Workers are this module's own _run_worker() in a fresh interpreter, or
  // relays to a Ray cluster when MP_RAY_ADDRESS names one.
  cfg.launch.python = true;
  // ray_address is looked up only for multi-process runs; otherwise it keeps the TrainConfig
  // default, which check_ray_host treats as no cluster.
  if (cfg.multi_process) cfg.launch.ray_address = env_string("MP_RAY_ADDRESS");
  return cfg;
}

// Required parameters and Object-kind ones get no default. Counts print as numbers, flags as
// True/False and strings quoted, e.g. "train_to_hf_parquet(parquet_path, out_dir,
// text_column='text', max_docs=0, ...".
std::string signature_text(const char* function, Source source) {
  std::string s = std::string(function) + "(";
  bool first = true;
  for (const ArgSpec& a : train_arg_specs(source)) {
    if (!first) s += ", ";
    first = false;
    s += a.name;
    if (a.required) continue;
    switch (a.kind) {
      case ArgKind::Count:
        s += "=" + std::to_string(a.def_count);
        break;
      case ArgKind::Bool:
        s += a.def_bool ? "=True" : "=False";
        break;
      case ArgKind::Str:
        s += std::string("='") + a.def_str + "'";
        break;
      case ArgKind::Object:
        break;
    }
  }
  return s + ")";
}

// Help is rendered with an empty prefix, so a reference reads as the bare parameter name; each
// line gets a closing period.
std::string options_text(Source source) {
  std::string s;
  for (const TrainOption& o : kOptions) {
    if (!takes(o, source)) continue;
    s += "  " + std::string(o.name) + ": " + render_help(o.help, "") + ".\n";
  }
  return s;
}

// Every intermediate object is held by a PyRef that steals its reference, so each early return
// releases what was built. The null result carries the exception set by the Python call that
// failed.
PyObject* train_options_table() {
  // (name, kind, default, help for the command line, functions, listed with the generic options)
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const TrainOption& o : kOptions) {
    PyRef def;
    // The default branch covers Str, the only other kind in the table, and a null def_str becomes
    // an empty string.
    const char* kind = "count";
    switch (o.kind) {
      case ArgKind::Count:
        def = PyRef::steal(PyLong_FromUnsignedLongLong(o.def_count));
        break;
      case ArgKind::Bool:
        kind = "flag";
        def = PyRef::steal(PyBool_FromLong(o.def_bool));
        break;
      default:
        kind = "str";
        def = PyRef::steal(PyUnicode_FromString(o.def_str ? o.def_str : ""));
        break;
    }
    if (!def) return nullptr;
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names) return nullptr;
    // Source names follow a fixed order, e.g. ("iter", "parquet") for chunk_size.
    for (Source src : {Source::File, Source::Iter, Source::Parquet}) {
      if (!takes(o, src)) continue;
      PyRef name = PyRef::steal(PyUnicode_FromString(source_name(src)));
      if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    PyRef sources = PyRef::steal(PyList_AsTuple(names.get()));
    if (!sources) return nullptr;
    const std::string help = render_help(o.help, "--");
    // The "O" codes add a reference, so the tuple holds its own references to def, sources and the
    // Py_True/Py_False singleton, while the PyRefs drop theirs at the end of the iteration.
    PyRef row = PyRef::steal(Py_BuildValue("(ssOsOO)", o.name, kind, def.get(), help.c_str(), sources.get(),
                                           o.cli ? Py_True : Py_False));
    if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
  }
  // Ownership of the list passes to the caller.
  return list.release();
}

// Accepts 2 <= n_min <= n_max <= 16. n_min=3 with n_max=2 fails the second check; n_min=2 with
// n_max=17 fails the third.
bool validate_config(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& v, bool check_chunk_size) {
  uint64_t n_min = arg(specs, v, "n_min").count, n_max = arg(specs, v, "n_max").count;
  // The comma expression sets the Python exception, then returns false.
  if (n_min < 2) return raise_value_error("n_min must be >= 2"), false;
  if (n_max < n_min) return raise_value_error("n_max must be >= n_min"), false;
  // Merge application copies windows into fixed 16-id buffers.
  if (n_max > 16) return raise_value_error("n_max must be <= 16"), false;
  // Only the iterable and parquet specs hold chunk_size, so callers pass the flag only for those
  // two sources.
  if (check_chunk_size && arg(specs, v, "chunk_size").count == 0)
    return raise_value_error("chunk_size must be >= 1"), false;
  return true;
}

bool check_ray_host(const TrainConfig& config) {
  // Nothing to check for in-process runs or without a cluster address.
  if (!config.multi_process || !config.launch.ray_address) return true;
  // Looked up, not imported: importing ray is slow and the relays do it.
  PyRef util = PyRef::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return false;
  PyRef found = PyRef::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "ray"));
  // A None result means ray is not installed. A null result means find_spec raised, and both fall
  // through to the same error.
  if (found && found.get() != Py_None) return true;
  // Whatever find_spec raised is dropped so the ValueError below is the one reported.
  PyErr_Clear();  // a stub in sys.modules has no module record: not the real package
  raise_value_error("ray is required for MP_RAY_ADDRESS: pip install ray");
  return false;
}

// The previous value is captured before it is changed. had_ separates an unset variable from one
// set to an empty string, so the destructor can restore either state exactly.
WorkerEnvGuard::WorkerEnvGuard(bool multi_process) {
  if (auto v = env_string("MP_PY_WORKER")) {
    had_ = true;
    saved_ = *v;
  }
  if (multi_process)
    ::setenv("MP_PY_WORKER", "1", 1);
  else
    ::unsetenv("MP_PY_WORKER");
}

// Runs on every exit from the entry point's scope, normal or by error.
WorkerEnvGuard::~WorkerEnvGuard() {
  if (had_)
    ::setenv("MP_PY_WORKER", saved_.c_str(), 1);
  else
    ::unsetenv("MP_PY_WORKER");
}

}  // namespace tarvex::py
