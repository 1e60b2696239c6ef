#include "run/pipeline.hpp"

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "log/progress.hpp"
#include "train/floor.hpp"
#include "train/merge.hpp"
#include "train/preprocess.hpp"
#include "train/stats.hpp"
#include "train/train_single.hpp"
#include "util/interrupt.hpp"
#include "util/release_memory.hpp"
#include "worker/preprocess_mp.hpp"

namespace tarvex {

Status build_vocab_mp(Trainer& trainer, const std::vector<std::string>& lines) {
  if (trainer.config.multi_process) return build_vocab_processes(trainer, lines);
  build_vocab_in_process(trainer, lines);
  return Status::ok();
}

namespace {

Status check_aim_holds_alphabet(const Trainer& trainer) {
  // Every character seen is a token before the first merge, and training
  // only adds tokens: an aim below that can never be met. Refused before
  // the merge loop, instead of a vocabulary larger than asked for.
  const size_t aim = trainer.config.aim_token_num;
  const size_t needed = effective_vocab_size(trainer.vocab);
  if (aim == 0 || aim >= needed) return Status::ok();
  return Error("vocabulary size " + std::to_string(aim) + " is smaller than the " + std::to_string(needed) +
               " tokens the corpus needs (" + std::to_string(needed - std::size(kSpecialTokens)) +
               " distinct characters, the end-of-word mark among them, and " + std::to_string(std::size(kSpecialTokens)) +
               " special tokens): ask for at least " + std::to_string(needed) + ", or 0 for no limit");
}

// Why the loop ended, as the loop says (an aim the characters alone reach
// ends the run before any step, and counts as the aim).
void report_stop(const Trainer& trainer) {
  const TrainConfig& cfg = trainer.config;
  const size_t vocab = effective_vocab_size(trainer.vocab);
  const size_t merges = trainer.merges.size();
  const std::string aim = cfg.aim_token_num ? std::to_string(cfg.aim_token_num) : std::string("none");
  const char* reason;
  std::string text;
  if (cfg.aim_token_num && vocab >= cfg.aim_token_num) {
    reason = "aim";
    text = "reached the aim: vocabulary " + std::to_string(vocab) + " of aim_token_num=" + aim;
  } else if (trainer.stop == Trainer::Stop::kMerges) {
    reason = "merges";
    text = "num_merges=" + std::to_string(cfg.num_merges) + " ran out: vocabulary " + std::to_string(vocab) +
           " of aim_token_num=" + aim;
  } else {
    reason = "exhausted";
    text = "no sequence occurs twice any more: vocabulary " + std::to_string(vocab) + " of aim_token_num=" + aim;
  }
  log_info("train", "stop: " + text + " after " + std::to_string(merges) + " merges");
  Progress().stop(reason);
}

}  // namespace

namespace {

// What every path does before its loop: the aim checked against the
// alphabet, and no merge past an aim the characters alone reach (the
// loops look at the aim after each merge).
Status before_the_loop(Trainer& trainer) {
  TARVEX_TRY(check_aim_holds_alphabet(trainer));
  if (trainer.config.aim_token_num && effective_vocab_size(trainer.vocab) >= trainer.config.aim_token_num)
    trainer.config.num_merges = 0;
  return Status::ok();
}

Status train_across_workers(Trainer& trainer, const Switches& switches, ProcPool* loaded) {
  log_info("init", "multiprocess path: skip single-thread rebuild_global_stats");
  TARVEX_TRY(train_mp(trainer, switches, loaded));
  report_stop(trainer);
  return Status::ok();
}

}  // namespace

Status train_file_in_workers(Trainer& trainer, const std::string& path) {
  Result<ProcPool> pool = spawn_reading_pool(trainer, path);
  if (!pool) return std::move(pool).error();
  return train_in_workers(trainer, *pool);
}

Status train_rows_in_workers(Trainer& trainer, const RowPlan& plan, const std::string& empty_message) {
  Result<ProcPool> pool = spawn_row_pool(trainer, plan, empty_message);
  if (!pool) return std::move(pool).error();
  return train_in_workers(trainer, *pool);
}

Status train_in_workers(Trainer& trainer, ProcPool& workers) {
  const Switches switches = Switches::from_environment();
  TARVEX_TRY(before_the_loop(trainer));
  return train_across_workers(trainer, switches, &workers);
}

Status train_prepared(Trainer& trainer) {
  const Switches switches = Switches::from_environment();
  TARVEX_TRY(before_the_loop(trainer));
  if (trainer.config.multi_process) return train_across_workers(trainer, switches, nullptr);
  if (interrupt_requested()) return Error("training interrupted");
  lay_out_in_order(trainer.entries);
  release_free_memory();
  rebuild_global_stats(trainer, [&](uint64_t best) { return start_floor(trainer, best, switches.debug_pair_set); });
  if (interrupt_requested()) return Error("training interrupted");
  train_single(trainer, switches);
  if (trainer.interrupted) return Error("training interrupted");
  report_stop(trainer);
  return Status::ok();
}

Result<Trainer> train_from_word_counts(FlatMap<std::string, uint32_t>&& word_counts, size_t total_chars,
                                       const TrainConfig& config) {
  Trainer trainer;
  trainer.config = config;
  trainer.total_chars = total_chars;
  build_from_counted(trainer, std::move(word_counts));
  TARVEX_TRY(train_prepared(trainer));
  return trainer;
}

}  // namespace tarvex
