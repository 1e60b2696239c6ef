// The corpus sources of train_to_hf_iter and train_to_hf_parquet: Python
// iterables and pyarrow batches read into a TextCollector, with the
// interpreter lock released while a chunk is counted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "module/py_ref.hpp"
#include "coord/coord.hpp"
#include "train/config.hpp"
#include "train/text_collector.hpp"
#include "util/status.hpp"
#include "util/thread_pool.hpp"

namespace tarvex::py {

// Takes the pending Python exception and renders it as "TypeName: message",
// so that it can travel inside an error chain.
Error python_error();

// The pool that counts chunks: `num_workers` threads, or one per logical
// processor for 0. Returns nullptr with ValueError set when it cannot be
// built.
std::unique_ptr<ThreadPool> build_counting_pool(size_t num_workers);

// Reads every text of `texts` (any iterable of str) into `collector`, until
// the iterable is exhausted or the collector's max_docs is reached.
Status collect_iterable(PyObject* texts, TextCollector& collector);

// A parquet dataset opened for reading: the source handed to pyarrow, the
// dataset, and the scanner of its text column.
struct ParquetInput {
  PyRef source, dataset, scanner;
};

// Imports pyarrow.dataset, chooses the source (the parquet files directly in
// `path` when `recursive` is false and it is a directory; `path` itself
// otherwise), builds the dataset and its scanner (which checks the column).
// Returns an empty `scanner` with an exception set on failure: ValueError
// for a missing pyarrow or a failed or empty listing, pyarrow's own
// exception for everything pyarrow raises.
ParquetInput open_parquet(const std::string& path, bool recursive, const std::string& text_column,
                                  uint64_t batch_size);

// The rows of `input` split into `workers` parts for the workers to read
// themselves, planned from the files' metadata; nothing when the dataset is
// not a set of parquet files that pyarrow lists (its batches are then
// streamed). Fails with pyarrow's error as python_error renders it.
Result<std::optional<RowPlan>> plan_parquet_rows(const ParquetInput& input, const std::string& text_column,
                                                 size_t workers, uint64_t batch_size, uint64_t chunk_size);

// The reader a worker process registers (see set_row_reader): one file's
// rows read through pyarrow, each value taken by the same rules as
// collect_parquet. Takes the interpreter lock.
Status read_parquet_piece(const RowPiece& piece, const std::string& column, uint64_t batch, TextCollector& collector);

// Reads the column values of every batch into `collector`, skipping None,
// until the batches run out or the collector's max_docs is reached.
Status collect_parquet(PyObject* batches, TextCollector& collector);
// The same for the batches of a scanner (its to_batches()).
Status collect_scanned(PyObject* scanner, TextCollector& collector);

// Counts what is still pending, trains on the collected counts and writes
// `out_dir`. Fails with `empty_message` when no text was kept. With
// `shards`, the texts went to those workers as they came, and the training
// runs on them.
Status train_collected(TextCollector& collector, const TrainConfig& config, const std::string& out_dir,
                       const char* empty_message, TextShards* shards = nullptr);

}  // namespace tarvex::py
