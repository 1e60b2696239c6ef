/*
 * Runs the merge loop against any MergeBackend. Each step has the backend prepare, picks a
 * candidate the backend accepts, interns the key's joined text as a token, and has the backend
 * apply it. A merge that changed the corpus is recorded and checked against aim_token_num, while
 * one that changed nothing asks after_no_op whether to go on. The loop sets trainer.stop to the
 * rule that ended it, and any backend error returns at once. Only a run that was not interrupted
 * reaches finish, whose token count is logged with tokens per char and handed to progress.
 */
#include "train/loop.hpp"

#include <chrono>
#include <cstdio>

#include "log/logger.hpp"
#include "log/progress.hpp"
#include "train/trainer.hpp"
#include "util/interrupt.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed-point text with `decimals` digits after the point, e.g. fixed(0.12345, 3) gives "0.123".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The pick of one step: the selector's best, until the backend accepts it.
Result<std::optional<Candidate>> pick(Trainer& trainer, MergeBackend& backend, Selector& sel, size_t step) {
  // Has no bound of its own: it ends only when the backend accepts or fails. Each refusal means
  // the backend changed what the selector sees, so the next pick may differ. An empty pick goes
  // through accept too.
  for (;;) {
    std::optional<Candidate> chosen = sel.pick(trainer);
    Result<bool> ok = backend.accept(trainer, sel, chosen, step);
    if (!ok) return std::move(ok).error();
    if (*ok) return chosen;
  }
}

}  // namespace

std::string key_text(const Vocab& vocab, std::span<const TokenId> key) {
  std::string s;
  // Concatenates the tokens' texts, so a key of the tokens "a" and "b" gives "ab"; an empty key
  // gives an empty string.
  for (TokenId t : key) s += vocab.id_to_token[t];
  return s;
}

bool reached_aim(const Trainer& trainer, size_t steps, double elapsed, const char* target, Progress& progress) {
  const size_t eff = effective_vocab_size(trainer.vocab);
  progress.step(steps, eff);
  const size_t aim = trainer.config.aim_token_num;
  // aim 0 turns the check off. With aim 1000, a vocabulary of 999 goes on and one of 1000 stops.
  if (aim == 0 || eff < aim) return false;
  log_info(target, "reach aim_token_num=" + std::to_string(aim) + " (vocab_size=" + std::to_string(eff) +
                       "), stop at step " + std::to_string(steps) + " (elapsed_total=" + fmt_secs(elapsed, 2) + "s)");
  return true;
}

void record_merge(Trainer& trainer, std::span<const TokenId> key, TokenId new_id, const Stat& stat, size_t step,
                  double select_secs, double apply_secs, double total_secs, const char* tag) {
  MergeRecord rec;
  // The record keeps token texts, not ids.
  for (TokenId t : key) rec.key.push_back(trainer.vocab.id_to_token[t]);
  rec.token = trainer.vocab.id_to_token[new_id];
  rec.score = stat.score;
  rec.freq = stat.freq;
  trainer.merges.push_back(std::move(rec));
  char step_field[32];
  // Right-aligns the step in six columns, so step 42 prints as "    42".
  std::snprintf(step_field, sizeof step_field, "%6zu", step);
  log_info("merge", std::string(step_field) + ": freq=" + std::to_string(stat.freq) +
                        " score=" + std::to_string(stat.score) + " stats=" + fixed(select_secs, 3) +
                        "s apply=" + fmt_secs(apply_secs, 3) + "s total=" + fmt_secs(total_secs, 1) + "s [" + tag +
                        "]");
}

Status run_merge_loop(Trainer& trainer, MergeBackend& backend, Selector& sel) {
  const auto run_start = Clock::now();
  const TrainConfig& cfg = trainer.config;
  TARVEX_TRY(backend.begin(trainer, sel));
  const auto loop_start = Clock::now();
  Progress progress;
  progress.start(effective_vocab_size(trainer.vocab), cfg.aim_token_num, cfg.num_merges);
  size_t steps_done = 0;
  trainer.stop = Trainer::Stop::kMerges;  // unless the loop ends otherwise below
  for (size_t step = 0; step < cfg.num_merges; ++step) {
    if (interrupt_requested()) {
      trainer.interrupted = true;
      return Status::ok();  // nothing of this run is reported or kept
    }
    const auto step_start = Clock::now();
    Result<bool> go = backend.prepare(trainer, sel, step, secs_since(loop_start));
    if (!go) return std::move(go).error();
    if (!*go) {
      trainer.stop = Trainer::Stop::kExhausted;
      break;
    }
    Result<std::optional<Candidate>> picked = pick(trainer, backend, sel, step);
    if (!picked) return std::move(picked).error();
    std::optional<Candidate> chosen = std::move(*picked);
    if (!chosen) {
      trainer.stop = Trainer::Stop::kExhausted;
      break;
    }
    const double select_secs = secs_since(step_start);
    const auto apply_start = Clock::now();

    const SeqKey key = std::move(chosen->first);
    const Stat stat = chosen->second;
    const size_t vocab_before = trainer.vocab.size();
    const TokenId new_id = trainer.vocab.intern(key_text(trainer.vocab, key.ids()));
    // `reused` is true when intern did not grow the vocabulary, that is, the text already had an
    // id.
    Result<bool> changed = backend.apply(trainer, sel, key.ids(), new_id, trainer.vocab.size() == vocab_before, step);
    if (!changed) return std::move(changed).error();
    if (!*changed) {
      Result<bool> more = backend.after_no_op(trainer, sel, key.ids(), step);
      if (!more) return std::move(more).error();
      if (!*more) {
        trainer.stop = Trainer::Stop::kExhausted;
        break;
      }
      // Skips recording, but the for loop still counts this step toward num_merges.
      continue;
    }
    record_merge(trainer, key.ids(), new_id, stat, step, static_cast<float>(select_secs), secs_since(apply_start),
                 secs_since(loop_start), backend.tag());
    // Taken from the step, not counted, so no-op steps are included: merges at steps 0 and 2 with
    // a no-op at 1 give 3.
    steps_done = step + 1;
    if (reached_aim(trainer, steps_done, secs_since(loop_start), backend.target(), progress)) {
      trainer.stop = Trainer::Stop::kAim;
      break;
    }
    // Runs only when the run goes on; a step that reached the aim breaks before it.
    TARVEX_TRY(backend.after_merge(trainer, step));
  }

  Result<uint64_t> tokens = backend.finish(trainer);
  if (!tokens) return std::move(tokens).error();
  // Guards a corpus of no chars with 0. Otherwise, 500 tokens over 2000 chars gives 0.25.
  const float tpc =
      trainer.total_chars ? static_cast<float>(*tokens) / static_cast<float>(trainer.total_chars) : 0.0f;
  log_info("tpc", "total_tokens=" + std::to_string(*tokens) + " total_chars=" + std::to_string(trainer.total_chars) +
                      " tpc=" + fixed(tpc, 6) + " tok/char elapsed=" + fmt_secs(secs_since(run_start), 3) + "s [" +
                      backend.tag() + "]");
  progress.done(steps_done, effective_vocab_size(trainer.vocab), *tokens, trainer.total_chars);
  return Status::ok();
}

}  // namespace tarvex
