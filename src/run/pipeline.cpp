#include "run/pipeline.hpp"

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "train/floor.hpp"
#include "train/merge.hpp"
#include "train/preprocess.hpp"
#include "train/stats.hpp"
#include "train/train_single.hpp"
#include "util/interrupt.hpp"
#include "worker/preprocess_mp.hpp"

namespace tarvex {

Status build_vocab_mp(Trainer& trainer, const std::vector<std::string>& lines) {
  if (trainer.config.multi_process) return build_vocab_processes(trainer, lines);
  build_vocab_in_process(trainer, lines);
  return Status::ok();
}

Status train_prepared(Trainer& trainer) {
  const Switches switches = Switches::from_environment();
  if (trainer.config.multi_process) {
    log_info("init", "multiprocess path: skip single-thread rebuild_global_stats");
    return train_mp(trainer, switches);
  }
  if (interrupt_requested()) return Error("training interrupted");
  lay_out_in_order(trainer.entries);
  rebuild_global_stats(trainer, [&](uint64_t best) { return start_floor(trainer, best, switches.debug_pair_set); });
  if (interrupt_requested()) return Error("training interrupted");
  train_single(trainer, switches);
  if (trainer.interrupted) return Error("training interrupted");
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
