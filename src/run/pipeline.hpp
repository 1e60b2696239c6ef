// Which path a training call takes: preprocessing in this process or in
// short-lived worker processes, the merge loop in this process or across
// worker processes (config.multi_process). Every entry point comes through
// here, and only here are the layers below chosen between.
#pragma once

#include <string>

#include "coord/coord.hpp"
#include "train/trainer.hpp"
#include "util/flat_map.hpp"
#include "util/status.hpp"

namespace tarvex {

// Replaces trainer.entries and trainer.vocab with the lines' entries and
// one-character vocabulary: in worker processes with multi_process, on
// this process's threads otherwise. Both give the same entries and ids.
Status build_vocab_mp(Trainer& trainer, const std::vector<std::string>& lines);

// Counts the statistics of a filled trainer and runs the merge loop (in one
// process, or across worker processes when config.multi_process is set).
Status train_prepared(Trainer& trainer);

// Multi-process training of a corpus file that the workers read
// themselves, each its own part: this process never holds the corpus.
// Fills trainer.vocab and total_chars. Used when the whole file is the
// corpus (no sampling).
Status train_file_in_workers(Trainer& trainer, const std::string& path);
// The same for parquet rows the workers read as planned (see RowPlan).
Status train_rows_in_workers(Trainer& trainer, const RowPlan& plan, const std::string& empty_message);

// Multi-process training on workers that already hold their shards (and
// trainer.vocab, total_chars set to match).
Status train_in_workers(Trainer& trainer, ProcPool& workers);

// Builds a trainer from counted texts and trains it. Each key is a text's
// normalized form (its symbols concatenated, "Ġ" after every word); ids are
// assigned in byte order as for corpus files.
Result<Trainer> train_from_word_counts(FlatMap<std::string, uint32_t>&& word_counts, size_t total_chars,
                                       const TrainConfig& config);

}  // namespace tarvex
