// The merge loop, written once: pick the best key, intern its token, apply
// the merge, record it, until a stop rule. What holds the corpus and the
// statistics is a backend: this process (InProcess, train_single.cpp) or a
// pool of worker processes (coord/train_mp.cpp). The loop does not know
// which.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "train/select.hpp"
#include "util/status.hpp"

namespace tarvex {

struct Trainer;
class Progress;

class MergeBackend {
 public:
  virtual ~MergeBackend() = default;
  // The loop's log target ("train_single") and the tag of its merge and
  // tpc lines ("single").
  virtual const char* target() const = 0;
  virtual const char* tag() const = 0;
  // Before the first step: the statistics ready, the selector set up.
  virtual Status begin(Trainer& t, Selector& sel) = 0;
  // Before each pick, with the seconds since the loop began. false: nothing
  // is left to merge.
  virtual Result<bool> prepare(Trainer& t, Selector& sel, size_t step, double elapsed) = 0;
  // Whether a pick is the best of the full statistics. false: the backend
  // changed what the selector sees, and the loop picks again.
  virtual Result<bool> accept(Trainer&, Selector&, const std::optional<Candidate>&, size_t) { return true; }
  // Applies the merge to the corpus and the statistics; returns whether it
  // changed the corpus. `reused`: the token existed before this merge.
  virtual Result<bool> apply(Trainer& t, Selector& sel, std::span<const TokenId> key, TokenId new_id, bool reused,
                             size_t step) = 0;
  // After a recorded merge that did not end the run.
  virtual Status after_merge(Trainer&, size_t) { return Status::ok(); }
  // After a merge that changed nothing. false: stop.
  virtual Result<bool> after_no_op(Trainer&, Selector&, std::span<const TokenId>, size_t) { return false; }
  // After the last step: the final corpus in trainer.entries, its tokens
  // returned.
  virtual Result<uint64_t> finish(Trainer& t) = 0;
};

// Runs the loop to its end: the aim reached, num_merges done, nothing left
// to merge, or the host's interrupt (then trainer.interrupted is set and
// nothing of the run is reported). Logs every merge and the closing tpc
// line, and reports progress.
Status run_merge_loop(Trainer& trainer, MergeBackend& backend, Selector& sel);

// The text of the token a key merges into.
std::string key_text(const Vocab& vocab, std::span<const TokenId> key);

// Appends the merge to trainer.merges and writes its "merge" log line.
void record_merge(Trainer& trainer, std::span<const TokenId> key, TokenId new_id, const Stat& stat, size_t step,
                  double select_secs, double apply_secs, double total_secs, const char* tag);

// After a merge: reports the vocabulary size to `progress` and, when it has
// reached aim_token_num, logs the stop under `target` and returns true.
// `steps` counts the merges done, `elapsed` the seconds of the loop.
bool reached_aim(const Trainer& trainer, size_t steps, double elapsed, const char* target, Progress& progress);

}  // namespace tarvex
