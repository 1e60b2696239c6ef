#include "module/training.hpp"

#include <algorithm>
#include <atomic>

#include "export/writer.hpp"
#include "module/corpus_sources.hpp"
#include "module/errors.hpp"
#include "module/train_options.hpp"
#include "train/corpus_reader.hpp"
#include "run/pipeline.hpp"
#include "train/preprocess.hpp"
#include "worker/worker.hpp"

namespace tarvex::py {

namespace {

// What the three training functions share, around the option list.
constexpr char kWritesDoc[] =
    "\n\nWrites out_dir (created with its parents; other files in it are kept): vocab.json, "
    "tokenizer_config.json, special_tokens_map.json, tokenization_tarvex.py and README.md. Load it with "
    "DpTokenizer(out_dir + '/vocab.json') or transformers.AutoTokenizer.from_pretrained(out_dir, "
    "trust_remote_code=True). An out_dir that cannot be made fails before training starts; a failed or "
    "interrupted run (Ctrl-C) writes nothing. Files of an earlier tokenizer in out_dir that this one does not "
    "write (added_tokens.json, tokenizer.json, ...) are removed. One run at a time may write into out_dir: a "
    "second one is refused at its start.\n\n"
    "Each text is split at white space; every word gets the end-of-word mark \"\xC4\xA0\" (U+0120) appended, and "
    "the vocabulary starts from the characters seen plus the five special tokens <unk> <pad> <s> </s> <mask> "
    "(ids 0-4). Each step merges the sequence of n_min..n_max adjacent tokens (words ends included) that saves "
    "the most tokens over the corpus. The rules on which tokens are allowed (forbid_*, allow_*_tokens, "
    "cross_word_start_vocab, max_token_words) are all off by default: any sequence may merge, across word ends "
    "too.\n\nOptions:\n";
constexpr char kLogDoc[] =
    "\nEvery step is logged to standard error and appended to ./tarvex.log (LOG_FILE sets the file, LOG_LEVEL "
    "the level: error, warn, info (default) or debug). The same options give the same directory, byte "
    "for byte, whatever the thread or worker count.";

}  // namespace

const char* train_doc(Source source) {
  // Built once from the option table; the method table keeps the pointer.
  static const std::string docs[3] = {
      signature_text("train_to_hf", Source::File) +
          "\n--\n\nTrains a vocabulary on corpus_file (UTF-8, one text per line; blank lines are skipped) and "
          "writes the tokenizer directory out_dir." +
          kWritesDoc + options_text(Source::File) + kLogDoc,
      signature_text("train_to_hf_iter", Source::Iter) +
          "\n--\n\nTrains a vocabulary on the strings of an iterable (a generator streams: only chunk_size texts "
          "are held before they are counted) and writes the tokenizer directory out_dir. Blank texts are skipped; "
          "max_docs stops after that many non-blank texts (0 = all)." +
          kWritesDoc + options_text(Source::Iter) + kLogDoc,
      signature_text("train_to_hf_parquet", Source::Parquet) +
          "\n--\n\nTrains a vocabulary on the text_column of parquet data read through pyarrow (pip install "
          "pyarrow): parquet_path is a file or a folder (with recursive, every parquet file below it), read "
          "batch_size rows at a time; null and blank values are skipped, max_docs stops after that many texts (0 = "
          "all). Writes the tokenizer directory out_dir." +
          kWritesDoc + options_text(Source::Parquet) + kLogDoc,
  };
  return docs[static_cast<size_t>(source)].c_str();
}

const char kRunWorkerDoc[] =
    "_run_worker()\n--\n\n"
    "worker \xE5\x85\xA5\xE5\x8F\xA3\xEF\xBC\x9A\xE4\xBE\x9B multi-process "
    "\xE8\xAE\xAD\xE7\xBB\x83\xE6\x97\xB6\xE5\xAD\x90\xE8\xBF\x9B\xE7\xA8\x8B\xE8\xB0\x83\xE7\x94\xA8"
    "\xEF\xBC\x88\xE4\xB8\x8D\xE8\xA6\x81\xE5\x9C\xA8\xE6\x99\xAE\xE9\x80\x9A\xE4\xBB\xA3\xE7\xA0\x81"
    "\xE9\x87\x8C\xE7\x9B\xB4\xE6\x8E\xA5\xE7\x94\xA8\xEF\xBC\x89";


namespace {

// Chunk slots allocated up front by the iterable path and the parquet path.
constexpr uint64_t kMaxReservedSlots = 1048576;
constexpr uint64_t kParquetReservedSlots = 8192;

// One training call at a time per process. A multi-process run hands its
// workers their entry through MP_PY_WORKER, set in this process's
// environment for the length of the call, and a second call would change it
// under the first (and double the processes and threads on the machine).
// Refused at once rather than queued: a caller whose thread would block for
// a whole training run learns nothing from waiting.
class TrainingSlot {
 public:
  TrainingSlot() {
    bool expected = false;
    held_ = busy_.compare_exchange_strong(expected, true);
    if (!held_)
      raise_runtime_error("another training call is already running in this process; "
                          "start the next one after it has returned");
  }
  ~TrainingSlot() {
    if (held_) busy_.store(false);
  }
  TrainingSlot(const TrainingSlot&) = delete;
  TrainingSlot& operator=(const TrainingSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  static inline std::atomic<bool> busy_{false};
  bool held_ = false;
};

// Trains a filled trainer and writes out_dir; export comes last so that a
// failed training leaves out_dir untouched.
Status train_and_export(Trainer& trainer, const std::string& out_dir) {
  TARVEX_TRY(train_prepared(trainer));
  return write_tokenizer_dir(trainer.vocab.id_to_token, out_dir);
}

}  // namespace

PyObject* train_to_hf(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = train_arg_specs(Source::File);
    std::vector<ArgValue> v;
    if (!parse_args("train_to_hf", args, kwargs, specs, v)) return nullptr;
    if (!validate_config(specs, v, false)) return nullptr;
    const std::string& corpus_file = arg(specs, v, "corpus_file").str;
    const std::string& out_dir = arg(specs, v, "out_dir").str;
    if (Status ok = check_out_dir(out_dir); !ok) return raise_error(ok.error());
    Result<std::unique_ptr<OutDirLock>> lock = OutDirLock::acquire(out_dir);
    if (!lock) return raise_error(lock.error());

    Trainer trainer;
    trainer.config = make_config(specs, v);
    if (!check_ray_host(trainer.config)) return nullptr;
    TrainingSlot slot;
    if (!slot) return nullptr;
    WorkerEnvGuard env(trainer.config.multi_process);

    // Reading, counting, merging and writing touch no Python object: other
    // threads run meanwhile, and the lock comes back only for the interrupt
    // checks between steps.
    Status st = without_gil([&]() -> Status {
      // Across worker processes each worker reads its own part of the
      // file, unless a sample is drawn from the whole of it.
      if (trainer.config.multi_process && trainer.config.sample_docs == 0) {
        TARVEX_TRY(train_file_in_workers(trainer, corpus_file));
        return write_tokenizer_dir(trainer.vocab.id_to_token, out_dir);
      }
      Result<CorpusLines> corpus = read_corpus_file(corpus_file, trainer.config.sample_docs, trainer.config.seed);
      if (!corpus) return std::move(corpus).error();
      trainer.total_chars = corpus->total_chars;
      TARVEX_TRY(build_vocab_mp(trainer, corpus->lines));
      std::vector<std::string>().swap(corpus->lines);  // the entries hold the corpus now
      return train_and_export(trainer, out_dir);
    });
    if (!st) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

namespace {

// The part the iterable and parquet entries share once their arguments are
// checked: the counting pool (built before MP_PY_WORKER is touched), the
// collection through `collect(TextCollector&)`, then training and export.
// `reserve_cap` bounds the slots reserved before the first text arrives,
// however large chunk_size is. Across worker processes, when the workers
// are to count every text, `plan(config)` may instead give them the rows to
// read themselves (see RowPlan); nothing then passes through this process.
template <typename Plan, typename Collect>
PyObject* collect_and_train(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& v, uint64_t reserve_cap,
                            const char* empty_message, Plan&& plan, Collect&& collect) {
  const std::string& out_dir = arg(specs, v, "out_dir").str;
  if (Status ok = check_out_dir(out_dir); !ok) return raise_error(ok.error());
  Result<std::unique_ptr<OutDirLock>> lock = OutDirLock::acquire(out_dir);
  if (!lock) return raise_error(lock.error());
  const uint64_t chunk_size = arg(specs, v, "chunk_size").count;
  TrainConfig config = make_config(specs, v);
  if (!check_ray_host(config)) return nullptr;

  TrainingSlot slot;
  if (!slot) return nullptr;
  std::unique_ptr<ThreadPool> pool = build_counting_pool(config.num_workers);
  if (!pool) return nullptr;
  WorkerEnvGuard env(config.multi_process);
  const uint64_t max_docs = arg(specs, v, "max_docs").count;
  if (config.multi_process && config.sample_docs == 0 && max_docs == 0) {
    Result<std::optional<RowPlan>> planned = plan(config);
    if (!planned) return raise_error(planned.error());
    if (*planned) {
      Trainer trainer;
      trainer.config = config;
      Status st = without_gil([&]() -> Status {
        TARVEX_TRY(train_rows_in_workers(trainer, **planned, empty_message));
        return write_tokenizer_dir(trainer.vocab.id_to_token, out_dir);
      });
      if (!st) return raise_error(st.error());
      Py_RETURN_NONE;
    }
  }
  TextCollector collector(*pool, max_docs, chunk_size, std::min(chunk_size, reserve_cap),
                          config.sample_docs, config.seed);
  // Across worker processes the texts go to the workers a chunk at a time
  // and are counted there, unless a sample is drawn from all of them.
  std::unique_ptr<TextShards> shards;
  if (config.multi_process && config.sample_docs == 0) {
    Trainer starter;
    starter.config = config;
    Result<std::unique_ptr<TextShards>> started = without_gil([&] { return TextShards::start(starter); });
    if (!started) return raise_error(started.error());
    shards = std::move(*started);
    collector.send_chunks_to([&](std::vector<std::string>&& chunk) { shards->send(std::move(chunk)); });
  }
  Status st = collect(collector);
  if (!st) return raise_error(st.error());
  st = train_collected(collector, config, out_dir, empty_message, shards.get());
  if (!st) return raise_error(st.error());
  Py_RETURN_NONE;
}

}  // namespace

PyObject* train_to_hf_iter(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = train_arg_specs(Source::Iter);
    std::vector<ArgValue> v;
    if (!parse_args("train_to_hf_iter", args, kwargs, specs, v)) return nullptr;
    if (!validate_config(specs, v, true)) return nullptr;
    PyObject* texts = arg(specs, v, "texts").object;
    return collect_and_train(
        specs, v, kMaxReservedSlots, "no training texts (empty iterator?)",
        [](const TrainConfig&) -> Result<std::optional<RowPlan>> { return std::optional<RowPlan>(); },
        [&](TextCollector& collector) { return collect_iterable(texts, collector); });
  });
}

PyObject* train_to_hf_parquet(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const std::vector<ArgSpec> specs = train_arg_specs(Source::Parquet);
    std::vector<ArgValue> v;
    if (!parse_args("train_to_hf_parquet", args, kwargs, specs, v)) return nullptr;
    // A missing pyarrow and a dataset pyarrow cannot open are reported before
    // the options are checked.
    const std::string& column = arg(specs, v, "text_column").str;
    const uint64_t batch_size = arg(specs, v, "batch_size").count;
    ParquetInput input = open_parquet(arg(specs, v, "parquet_path").str, arg(specs, v, "recursive").flag,
                                              column, batch_size);
    if (!input.scanner) return nullptr;
    if (!validate_config(specs, v, true)) return nullptr;
    // pyarrow's readers and their buffers go before training.
    auto drop_input = [&] { input = ParquetInput(); };
    // Batches arrive a few thousand rows at a time; the chunk grows from there.
    return collect_and_train(
        specs, v, kParquetReservedSlots, "no training texts read from parquet",
        [&](const TrainConfig& config) -> Result<std::optional<RowPlan>> {
          Result<std::optional<RowPlan>> plan = plan_parquet_rows(input, column, requested_workers(config),
                                                                  batch_size, arg(specs, v, "chunk_size").count);
          if (plan && *plan) drop_input();
          return plan;
        },
        [&](TextCollector& collector) {
          Status st = collect_scanned(input.scanner.get(), collector);
          drop_input();
          return st;
        });
  });
}

PyObject* run_worker(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The whole loop runs without the interpreter lock: it only reads its
    // standard input, computes and writes its standard output.
    Status st;
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
      // Parquet rows named by the coordinator are read through pyarrow here.
      set_row_reader(read_parquet_piece);
      auto loop = std::make_unique<WorkerLoop>(0, 1);
      st = loop->run();
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    if (!st) return raise_error(st.error());
    Py_RETURN_NONE;
  });
}

}  // namespace tarvex::py
