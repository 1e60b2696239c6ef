/*
 * Gathers non-blank texts one at a time, either into a pending chunk or into a reservoir sample,
 * then counts each chunk on the pool with count_texts and merges the result into word_counts_, or
 * hands the chunk to a sink. The caller calls admit per text, flushes when chunk_full says so, and
 * calls finish once at the end.
 */
#include "train/text_collector.hpp"

#include <algorithm>

#include "train/corpus_reader.hpp"
#include "train/preprocess.hpp"
#include "util/utf8.hpp"

namespace tarvex {

namespace {
using CountMap = FlatMap<std::string, uint32_t>;
}  // namespace

TextCollector::TextCollector(ThreadPool& pool, uint64_t max_docs, size_t chunk_size, size_t reserve,
                             uint64_t sample_docs, uint64_t seed)
    : pool_(pool), max_docs_(max_docs), chunk_size_(chunk_size ? chunk_size : 1) {
  if (sample_docs)
    sampler_.emplace(sample_docs, seed);
  else
    pending_.reserve(reserve);
}

bool TextCollector::admit(std::string_view text) {
  if (!has_non_space(text)) return true;
  ++accepted_;
  if (!sampler_) {
    // Saturates at UINT64_MAX instead of wrapping.
    total_chars_ = add_sat_u64(total_chars_, utf8_count(text));
    pending_.emplace_back(text);
  } else if (std::optional<uint64_t> slot = sampler_->offer()) {
    // A slot equal to the sample's size means the reservoir is still filling; a smaller slot
    // replaces an earlier sampled text.
    if (*slot == sample_.size())
      sample_.emplace_back(text);
    else
      sample_[*slot].assign(text);
  }
  // With max_docs 3, the third kept text already returns false.
  return max_docs_ == 0 || accepted_ < max_docs_;
}

void TextCollector::finish() {
  if (sampler_) {
    // The sample's texts go through the same chunked counting as a stream.
    for (std::string& text : sample_) {
      total_chars_ = add_sat_u64(total_chars_, utf8_count(text));
      pending_.push_back(std::move(text));
      if (pending_.size() >= chunk_size_) flush_chunk();
    }
    // The swap frees the sample's capacity, not only its texts.
    std::vector<std::string>().swap(sample_);
  }
  flush_chunk();
}

void TextCollector::flush_chunk() {
  if (pending_.empty()) return;
  if (sink_) {
    std::vector<std::string> chunk;
    chunk.swap(pending_);
    sink_(std::move(chunk));
    // The swap left pending_ with no capacity, so it is reserved again.
    pending_.reserve(chunk_size_);
    return;
  }
  CountMap counts = count_texts(pool_, pending_);
  // Frees the texts but keeps the slots for the next chunk.
  pending_.clear();
  merge_counts(word_counts_, counts);
}

}  // namespace tarvex
