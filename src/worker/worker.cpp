/*
 * Serves one shard of multi-process training: WorkerLoop::run reads a request from its input
 * descriptor, handle dispatches it by kind, and run writes the reply before reading the next.
 * State moves through two phases. Load, Texts, Rows and Symbols accumulate counted texts in
 * loaded_, then Alphabet turns them into a WorkerShard, while Init installs a shard directly.
 * Stats, ApplyMerge, Merge, CountFloor, CountKeys, Totals and Dump need a shard and otherwise
 * reply with an error. Counting spreads chunks of entries over a thread pool built on first use,
 * with each chunk writing its own map or adding into shared slots atomically.
 */
#include "worker/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "log/logger.hpp"
#include "text/normalize.hpp"
#include "train/corpus_reader.hpp"
#include "train/floor.hpp"
#include "train/preprocess.hpp"
#include "util/env.hpp"
#include "util/flat_map.hpp"
#include "util/release_memory.hpp"
#include "util/utf8.hpp"
#include "worker/preprocess_mp.hpp"

namespace tarvex {

// Three launch forms: a native executable re-runs itself with a flag, a Ray launch runs the worker
// module with the worker's index, and any other Python host calls into the extension module.
std::vector<std::string> worker_args(const WorkerLaunch& launch, size_t index) {
  if (!launch.python) return {"--as-worker"};
  if (launch.ray_address) return {"-m", "tarvex_rs_tools.ray_worker", std::to_string(index)};
  return {"-c", "import tarvex_rs as m; m._run_worker()"};
}

size_t worker_threads() {
  // An explicit 0 becomes 1 so the pool always has a thread; unset falls back to the machine's
  // logical processors.
  if (auto v = env_unsigned("WORKER_THREADS")) return *v == 0 ? 1 : static_cast<size_t>(*v);
  return logical_processors();
}

Result<std::optional<uint64_t>> mp_buckets_setting() {
  std::optional<std::string> text = env_string("MP_BUCKETS");
  // Unset is a success holding no value, which is distinct from an error.
  if (!text) return std::optional<uint64_t>();
  std::optional<uint64_t> v = parse_unsigned(*text);
  // Values from 0 up to kMaxBuckets pass unchanged here, so small values are not raised by this
  // function.
  if (!v || *v > kMaxBuckets)
    return Error("MP_BUCKETS=" + debug_quote(*text) + " is not a bucket count: set a whole number from 0 to " +
                 std::to_string(kMaxBuckets) + " (below 64 counts as 64), or unset it");
  return v;
}

size_t worker_chunk_size(size_t entries, size_t threads) {
  // An explicit setting wins over the computed size but is never below 1024, which also keeps the
  // division in worker_stats away from zero.
  if (auto v = env_unsigned("WORKER_CHUNK")) return static_cast<size_t>(std::max<uint64_t>(*v, 1024));
  // Guards 4 * threads against overflow.
  if (threads > SIZE_MAX / 4) return 8192;
  size_t per = entries / std::max<size_t>(4 * threads, 1);
  // For example, 1,000,000 entries on 8 threads gives 31,250, which is clamped to 20000, while
  // 100,000 entries gives 3,125, which is raised to 8192.
  return std::clamp<size_t>(per, 8192, 20000);
}

StatsMap worker_stats(const WorkerShard& shard, ThreadPool& pool) {
  auto start = std::chrono::steady_clock::now();
  const std::vector<SeqEntry>& entries = shard.entries;
  const size_t n = entries.size(), threads = worker_threads(), chunk = worker_chunk_size(n, threads);
  log_debug("worker", "stats start entries=" + std::to_string(shard.live) + " threads=" + std::to_string(threads) +
                          " chunk=" + std::to_string(chunk));
  // This is the ceiling of n / chunk, so a partial last chunk still gets a work item; an empty
  // shard gives zero chunks and an empty result.
  const size_t chunks = n / chunk + (n % chunk ? 1 : 0);
  // One map per chunk, so counting threads never share a table.
  std::vector<StatsMap> parts(chunks);
  std::atomic<size_t> progress{0};
  pool.parallel_for(chunks, [&](size_t c) {
    // d counts chunks as they start, not the chunk index, so the log lines show the first, every
    // fourth and the last chunk whatever order the pool runs them in.
    size_t d = progress.fetch_add(1) + 1;
    if (d == 1 || d % 4 == 0 || d == chunks)
      log_debug("worker", "stats progress " + std::to_string(d) + "/" + std::to_string(chunks) +
                              " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
    StatsMap& m = parts[c];
    for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i)
      for (size_t len : shard.n_values) count_entry(entries[i], len, m);
  });
  // Pairwise in rounds, each round on the pool; the sum does not depend on
  // the order.
  for (size_t step = 1; step < parts.size(); step *= 2) {
    // In each round, parts[a + step] is added into parts[a] for every a that is a multiple of 2 *
    // step, and those pairs touch disjoint maps. With 5 parts, round 1 does (0,1) and (2,3), round
    // 2 does (0,2), and round 4 does (0,4), leaving the total in parts[0].
    size_t pairs = (parts.size() + 2 * step - 1) / (2 * step);
    pool.parallel_for(pairs, [&](size_t p) {
      size_t a = p * 2 * step, b = a + step;
      if (b < parts.size()) add_into(parts[a], parts[b]);
    });
  }
  StatsMap out = parts.empty() ? StatsMap() : std::move(parts[0]);
  log_debug("worker", "stats done entries=" + std::to_string(shard.live) + " keys=" + std::to_string(out.size()) +
                          " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return out;
}

namespace {

KeyList sorted_list(const StatsMap& m) {
  std::vector<std::pair<const SeqKey*, uint32_t>> order;
  order.reserve(m.size());
  // Sorts pointers into m rather than copying keys; they stay valid because m is not changed until
  // the list is built.
  m.for_each([&](const SeqKey& k, const Stat& s) { order.emplace_back(&k, s.freq); });
  // Lexicographic order of token ids, which gives the key-sorted order the Counted reply promises.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first->ids().begin(), a.first->ids().end(), b.first->ids().begin(),
                                        b.first->ids().end());
  });
  KeyList out;
  out.ends.reserve(order.size());
  out.freqs.reserve(order.size());
  for (const auto& [k, f] : order) out.push_back(k->ids(), f);
  return out;
}

}  // namespace

WorkerResponse worker_count_floor(const WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::Counted);
  // A parts value of 0 is treated as 1.
  const uint64_t parts = std::max<uint64_t>(req.parts, 1);
  // Ceiling of floor / parts, at least 1. For example, floor 10 over 4 parts keeps keys with a
  // local freq of at least 3.
  auto keep_for = [&](uint64_t floor) { return std::max<uint64_t>(1, (floor + parts - 1) / parts); };
  // n_values is sorted, non-empty and deduplicated by check_n_values, so back() is the longest
  // length.
  const size_t longest = shard.n_values.back();
  StatsMap kept;
  if (req.floor == 0) {
    // Only the shard's best score is asked for, to choose a floor. A key
    // that beats the best of the shortest windows occurs at least that
    // score over (longest - 1) times, so a count at that freq finds it,
    // and such a count passes over most windows.
    const std::vector<size_t> shortest{shard.n_values.front()};
    (void)count_stats_floor(shard.entries, shortest, worker_threads(), 2, nullptr, [&](uint64_t best) {
      // Only the best score the callback receives is recorded.
      r.best = best;
      return UINT32_MAX;  // nothing kept: only the best is wanted
    });
    // For example, a best of 90 with a longest length of 4 gives 30. With a single length of 1 the
    // divisor is raised to 1.
    const uint64_t above = r.best / std::max<uint64_t>(1, longest - 1);
    // The second pass runs only when it can add longer lengths and its threshold is high enough to
    // skip most windows.
    if (above >= 2 && shard.n_values.size() > 1)
      (void)count_stats_floor(shard.entries, shard.n_values, worker_threads(),
                              static_cast<uint32_t>(std::min<uint64_t>(above, UINT32_MAX)), nullptr,
                              [&](uint64_t best) {
                                r.best = std::max(r.best, best);
                                return UINT32_MAX;
                              });
    // This reply carries only best: floor, keep and counted keep their defaults.
    return r;
  }
  r.floor = req.floor;
  r.keep = keep_for(r.floor);
  // The cast caps keep at UINT32_MAX for the counter's threshold type.
  if (r.keep >= 2)
    kept = count_stats_floor(shard.entries, shard.n_values, worker_threads(),
                             static_cast<uint32_t>(std::min<uint64_t>(r.keep, UINT32_MAX)));
  // Keys seen once here can still reach the floor over all shards.
  if (r.keep < 2) kept = worker_stats(shard, pool);
  r.counted = sorted_list(kept);
  log_debug("worker", "count floor=" + std::to_string(r.floor) + " keep=" + std::to_string(r.keep) +
                          " keys=" + std::to_string(r.counted.size()) + " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return r;
}

WorkerResponse worker_count_keys(const WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool) {
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::Counts);
  // The keys, and the pairs they start with: a position whose pair starts
  // no key asked for is passed over with one lookup in a small table,
  // instead of one per window length in the table of keys.
  StatsMap want;
  // Bit n marks a key of length n. Lengths are at most kMaxWindow (16), so bit 16 still fits in 32
  // bits.
  FlatMap<uint64_t, uint32_t> starts;  // pair code -> lengths (bit n) of keys starting with it
  want.reserve(req.key_list.size());
  bool singles = false;
  for (size_t i = 0; i < req.key_list.size(); ++i) {
    const std::span<const TokenId> k = req.key_list.key(i);
    // Duplicate keys in the request share one slot, and each receives the same count at the end.
    want.find_or_insert(k, [] { return Stat{}; });
    if (k.size() == 1) singles = true;
    // Keys shorter than 2 or longer than kMaxWindow get no pair entry. A length-0 or over-long key
    // therefore stays at 0, and a single token is counted only by the singles path.
    if (k.size() < 2 || k.size() > kMaxWindow) continue;
    *starts.find_or_insert(EntryIndex::pair_code(k[0], k[1]), [] { return 0u; }).first |= 1u << k.size();
  }
  uint32_t counted_lengths = 0;
  // Bit 1 (2u) stands for single tokens. A key whose length is not in n_values is never added to,
  // so its reply is 0.
  for (size_t len : shard.n_values) counted_lengths |= 1u << len;
  // Indexed by want's slot position, so it is sized to the capacity rather than the key count.
  std::vector<uint64_t> count(want.capacity(), 0);
  const std::vector<SeqEntry>& entries = shard.entries;
  const size_t n = entries.size(), chunk = 4096;
  auto add = [&](std::span<const TokenId> w, uint32_t f) {
    const size_t at = want.find_index_hashed(w, hash_ids(w));
    // Chunks run in parallel and may hit the same key, so the add is atomic. Relaxed ordering is
    // enough because the counts are read only after parallel_for returns.
    if (at != StatsMap::npos) std::atomic_ref<uint64_t>(count[at]).fetch_add(f, std::memory_order_relaxed);
  };
  pool.parallel_for(n / chunk + (n % chunk ? 1 : 0), [&](size_t c) {
    for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
      const SeqEntry& e = entries[i];
      // Dead entries (freq 0) are skipped.
      if (!e.freq) continue;
      const TokenId* t = e.tokens.data();
      const size_t L = e.tokens.size();
      for (size_t s = 0; s < L; ++s) {
        if (singles && (counted_lengths & 2u)) add(std::span<const TokenId>(t + s, 1), e.freq);
        if (s + 1 >= L) break;
        const uint32_t* lengths = starts.find(EntryIndex::pair_code(t[s], t[s + 1]));
        if (!lengths) continue;
        // Only lengths that are both asked for under this pair and counted by the shard are tried.
        // With n_values {2,3} the mask is 12, so key [5,7,9] tries only length 3.
        const uint32_t here = *lengths & counted_lengths;
        for (size_t len = 2; len <= std::min(L - s, kMaxWindow); ++len)
          if (here & (1u << len)) add(std::span<const TokenId>(t + s, len), e.freq);
      }
    }
  });
  r.freqs.reserve(req.key_list.size());
  // Counts are written in the request's order, one per requested key, including duplicates.
  for (size_t i = 0; i < req.key_list.size(); ++i) {
    const std::span<const TokenId> k = req.key_list.key(i);
    r.freqs.push_back(count[want.find_index_hashed(k, hash_ids(k))]);
  }
  return r;
}

std::vector<std::string> symbols_of(const FlatMap<std::string, uint32_t>& texts) {
  // Each text is its symbols (characters) joined.
  FlatMap<std::string, uint8_t> seen;
  texts.for_each([&](const std::string& text, const uint32_t&) {
    size_t i = 0;
    while (i < text.size()) {
      // The step is clamped to the bytes left, so a cut-off sequence at the end never reads past
      // the text.
      const size_t len = std::min(utf8_len_of_lead(static_cast<unsigned char>(text[i])), text.size() - i);
      seen.find_or_insert(std::string_view(text.data() + i, len), [] { return uint8_t{0}; });
      i += len;
    }
  });
  std::vector<std::string> out;
  out.reserve(seen.size());
  seen.for_each([&](const std::string& sym, const uint8_t&) { out.push_back(sym); });
  // Sorting strings gives UTF-8 byte order, which makes the list independent of hash-map
  // iteration.
  std::sort(out.begin(), out.end());
  return out;
}

Result<WorkerResponse> worker_load(const WorkerRequest& req, ThreadPool& pool, FlatMap<std::string, uint32_t>& texts) {
  const auto start = std::chrono::steady_clock::now();
  Result<PartLines> part = read_file_part(req.path, req.size, FilePart{req.begin, req.end, req.digest});
  // A read failure, or a part that does not match the request's size or digest as read_file_part
  // checks them, is returned as an error.
  if (!part) return std::move(part).error();
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::Loaded);
  r.line_count = part->lines;
  r.bad_line = part->bad_line;
  // A line that is not valid UTF-8 ends the load with only line_count and bad_line set, and texts
  // is left as the caller passed it.
  if (r.bad_line) return r;
  r.kept = part->kept.size();
  r.chars = part->chars;
  texts = count_texts(pool, part->kept);
  // Swapping with an empty vector frees the raw lines' storage before symbols are gathered. handle
  // then calls release_free_memory.
  std::vector<std::string>().swap(part->kept);
  r.symbols = symbols_of(texts);
  log_debug("worker", "load bytes=" + std::to_string(req.end - req.begin) + " lines=" + std::to_string(r.line_count) +
                          " kept=" + std::to_string(r.kept) + " texts=" + std::to_string(texts.size()) +
                          " symbols=" + std::to_string(r.symbols.size()) +
                          " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return r;
}

Result<WorkerShard> worker_alphabet(const WorkerRequest& req, ThreadPool& pool, FlatMap<std::string, uint32_t>&& texts,
                                    std::vector<size_t> n_values) {
  Vocab vocab;
  // The request's lines are the token strings, in id order.
  vocab.id_to_token = req.lines;
  vocab.refresh_all();
  std::vector<FlatMap<std::string, uint32_t>> parts;
  parts.push_back(std::move(texts));
  // The texts are moved in as a single part, so the caller's map is consumed whether or not
  // mapping succeeds.
  Result<std::vector<SeqEntry>> entries = map_entries(pool, std::move(parts), vocab);
  if (!entries) return std::move(entries).error();
  WorkerShard s;
  s.entries = std::move(*entries);
  s.n_values = std::move(n_values);
  // The live count excludes freq-0 entries, matching what Init computes.
  for (const SeqEntry& e : s.entries) s.live += e.freq != 0;
  return s;
}

WorkerResponse worker_totals(const WorkerShard& shard) {
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::Totals);
  r.entry_count = shard.live;
  // Widening before the multiply keeps freq times length from overflowing 32 bits. Dead entries
  // add 0.
  for (const SeqEntry& e : shard.entries) r.tokens += static_cast<uint64_t>(e.freq) * e.tokens.size();
  return r;
}

namespace {

struct SymbolsHash {
  size_t operator()(const std::vector<std::string>& v) const {
    // The length is folded into the seed, and each symbol's byte hash is mixed in turn, so order
    // matters.
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ v.size();
    for (const std::string& s : v) h = mix64(h ^ hash_bytes(s.data(), s.size()));
    return static_cast<size_t>(h);
  }
};

}  // namespace

std::vector<PreStat> preprocess_count(const std::vector<std::string>& lines) {
  std::vector<PreStat> out;
  std::unordered_map<std::vector<std::string>, size_t, SymbolsHash> at;
  for (const std::string& line : lines) {
    std::vector<std::string> syms = normalize_symbols(line);
    // A symbol list seen for the first time is appended to out, and at remembers its position
    // there. This keeps out in order of first appearance.
    auto [it, fresh] = at.try_emplace(std::move(syms), out.size());
    if (fresh) out.emplace_back(it->first, 0);
    PreStat& p = out[it->second];
    // Counts saturate at UINT32_MAX instead of wrapping.
    if (p.second != UINT32_MAX) ++p.second;
  }
  return out;
}

namespace {
// Process-wide and empty until set_row_reader is called; worker_rows refuses requests while it is
// empty.
RowReader g_row_reader;
}  // namespace

void set_row_reader(RowReader reader) { g_row_reader = std::move(reader); }

// Rows of parquet files, counted into the part's texts like streamed ones.
Result<WorkerResponse> worker_rows(const WorkerRequest& req, ThreadPool& pool,
                                   FlatMap<std::string, uint32_t>& texts) {
  if (!g_row_reader) return Error("this worker cannot read parquet: its process registered no reader");
  Result<std::vector<RowPiece>> pieces = row_pieces(req);
  if (!pieces) return std::move(pieces).error();
  const auto start = std::chrono::steady_clock::now();
  // The request's chunk is kept between 1 and 2^20.
  const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(req.chunk, 1, 1u << 20));
  TextCollector collector(pool, 0, chunk, std::min<size_t>(chunk, 8192));
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::Loaded);
  for (const RowPiece& piece : *pieces) {
    // Rows are counted by each piece's range, whether or not the collector keeps them. On the
    // first failing piece the error returns and texts is left unchanged, because merging happens
    // only after all pieces are read.
    TARVEX_TRY(g_row_reader(piece, req.column, req.batch, collector));
    r.line_count += piece.end - piece.begin;
  }
  collector.finish();
  r.kept = collector.accepted();
  r.chars = collector.total_chars();
  FlatMap<std::string, uint32_t> counted = collector.take_word_counts();
  // Adds to texts rather than replacing them, so earlier Rows and Texts requests accumulate.
  merge_counts(texts, counted);
  log_debug("worker", "rows files=" + std::to_string(pieces->size()) + " rows=" + std::to_string(r.line_count) +
                          " kept=" + std::to_string(r.kept) + " texts=" + std::to_string(texts.size()) +
                          " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return r;
}

ThreadPool& WorkerLoop::pool() {
  // Built on first use, so requests that never count, such as Init, Preprocess, Totals and Dump,
  // start no threads.
  if (!pool_) pool_ = build_pool(worker_threads(), "build worker rayon pool");
  return *pool_;
}

namespace {

// Init's lengths, checked: windows are 1 to 16 tokens long, at least one
// length. A merge step visits them in ascending order, each once.
Result<std::vector<size_t>> check_n_values(const std::vector<uint64_t>& n_values) {
  if (n_values.empty()) return Error("n_values is empty: at least one window length is needed");
  std::vector<size_t> out;
  for (uint64_t n : n_values) {
    if (n == 0 || n > kMaxWindow)
      return Error("n_values holds " + std::to_string(n) + ": window lengths must be 1 to " +
                   std::to_string(kMaxWindow));
    out.push_back(static_cast<size_t>(n));
  }
  // Sorting and deduplicating gives ascending unique lengths. For example, {3,1,3} becomes {1,3}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

WorkerResponse WorkerLoop::handle(WorkerRequest& req) {
  using K = WorkerRequest::Kind;
  using R = WorkerResponse::Kind;
  switch (req.kind) {
    case K::Init: {
      Result<std::vector<size_t>> nv = check_n_values(req.n_values);
      if (!nv) return WorkerResponse::error(nv.error().joined());
      // The old shard is freed before the new one is assembled, so both are never held at once.
      // Entries are moved out of the request, which run then clears.
      shard_.reset();
      WorkerShard s;
      s.entries = std::move(req.entries);
      s.n_values = std::move(*nv);
      for (const SeqEntry& e : s.entries) s.live += e.freq != 0;
      shard_ = std::move(s);
      return WorkerResponse::of(R::Ack);
    }
    case K::Preprocess: {
      WorkerResponse r = WorkerResponse::of(R::PreStats);
      r.pre_stats = preprocess_count(req.lines);
      return r;
    }
    case K::Stats: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      WorkerResponse r = WorkerResponse::of(R::Stats);
      r.stats = worker_stats(*shard_, pool());
      return r;
    }
    case K::ApplyMerge: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      // part_dir_ changes only for diff steps, so remove_written always targets the most recent
      // step that wrote files.
      if (req.use_diff) part_dir_ = req.part_dir;
      // A step file that cannot be written (a full disk) is reported to
      // the coordinator with the file and the system's reason, instead of
      // ending this process with a reply it never gets.
      Result<uint64_t> n = [&]() -> Result<uint64_t> {
        try {
          // worker_apply throws FatalError when a bucket file or manifest cannot be written.
          // Catching it here turns that into an error reply.
          return worker_apply(*shard_, req, pool());
        } catch (const FatalError& e) {
          return Error(e.what());
        }
      }();
      if (!n) return WorkerResponse::error(n.error().joined());
      WorkerResponse r = WorkerResponse::of(R::ApplyResult);
      r.entry_count = *n;
      return r;
    }
    case K::Load: {
      // Lengths are checked before anything is dropped, so a bad request leaves the previous state
      // intact.
      Result<std::vector<size_t>> nv = check_n_values(req.n_values);
      if (!nv) return WorkerResponse::error(nv.error().joined());
      shard_.reset();
      // Replaces any earlier texts with an empty map. If the load fails, that empty map stays and
      // loaded_n_values_ keeps its old value.
      loaded_.emplace();
      Result<WorkerResponse> r = worker_load(req, pool(), *loaded_);
      release_free_memory();  // the part's raw lines
      if (!r) return WorkerResponse::error(r.error().joined());
      loaded_n_values_ = std::move(*nv);
      return std::move(*r);
    }
    case K::Texts: {
      // Starts a new accumulation only when none is in progress. Otherwise the lines add to what
      // Load, Texts or Rows already counted.
      if (!loaded_) {
        shard_.reset();
        loaded_.emplace();
      }
      FlatMap<std::string, uint32_t> counted = count_texts(pool(), req.lines);
      merge_counts(*loaded_, counted);
      return WorkerResponse::of(R::Ack);
    }
    case K::Rows: {
      if (!loaded_) {
        shard_.reset();
        loaded_.emplace();
      }
      Result<WorkerResponse> r = worker_rows(req, pool(), *loaded_);
      release_free_memory();  // the file's buffers
      if (!r) return WorkerResponse::error(r.error().joined());
      return std::move(*r);
    }
    case K::Symbols: {
      Result<std::vector<size_t>> nv = check_n_values(req.n_values);
      if (!nv) return WorkerResponse::error(nv.error().joined());
      // kept here is the number of distinct texts, not lines. Unlike Load, this case leaves shard_
      // in place.
      if (!loaded_) loaded_.emplace();
      loaded_n_values_ = std::move(*nv);
      WorkerResponse r = WorkerResponse::of(R::Loaded);
      r.kept = loaded_->size();
      r.symbols = symbols_of(*loaded_);
      return r;
    }
    case K::Alphabet: {
      if (!loaded_) return WorkerResponse::error("worker has loaded no corpus part");
      // The texts are moved out, and loaded_ is reset even on failure, so a failed Alphabet needs
      // a new Load before it can be retried.
      Result<WorkerShard> s = worker_alphabet(req, pool(), std::move(*loaded_), loaded_n_values_);
      loaded_.reset();
      if (!s) return WorkerResponse::error(s.error().joined());
      shard_ = std::move(*s);
      release_free_memory();
      return WorkerResponse::of(R::Ack);
    }
    case K::Merge: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      Result<WorkerResponse> r = worker_merge(*shard_, req, pool());
      if (!r) return WorkerResponse::error(r.error().joined());
      return std::move(*r);
    }
    // A count's tables are freed before its reply is sent: their memory
    // goes back to the system rather than waiting for the next count.
    case K::CountFloor: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      WorkerResponse r = worker_count_floor(*shard_, req, pool());
      release_free_memory();
      return r;
    }
    case K::CountKeys: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      WorkerResponse r = worker_count_keys(*shard_, req, pool());
      release_free_memory();
      return r;
    }
    case K::Totals:
      if (!shard_) return WorkerResponse::error("worker not initialized");
      return worker_totals(*shard_);
    case K::Dump: {
      if (!shard_) return WorkerResponse::error("worker not initialized");
      WorkerResponse r = WorkerResponse::of(R::Entries);
      // Only live entries are copied, so the reply holds shard_->live entries.
      r.entries.reserve(shard_->live);
      for (const SeqEntry& e : shard_->entries)
        if (e.freq) r.entries.push_back(e);
      return r;
    }
    case K::Shutdown:
      // Only acknowledges here; run sees the kind and ends the loop after sending.
      return WorkerResponse::of(R::Ack);
  }
  // Reached only by a kind value outside the enumerators.
  return WorkerResponse::error("unknown request");
}

void WorkerLoop::remove_written() {
  // Nothing was written unless a diff step ran.
  if (part_dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during shutdown on error.
  std::filesystem::remove_all(part_dir_, ec);
  // The step directory holds one folder per worker; the last one out
  // removes it (rmdir leaves it while others are still in it).
  const std::filesystem::path step = std::filesystem::path(part_dir_).parent_path();
  if (!step.empty()) ::rmdir(step.c_str());
  part_dir_.clear();
}

Status WorkerLoop::run() {
  log_debug("worker", "ready pid=" + std::to_string(::getpid()));
  for (;;) {
    // A failed read, including the coordinator closing the pipe, ends the loop after removing this
    // worker's step files.
    Result<WorkerRequest> req = ipc_recv_request(in_, "worker:req");
    if (!req) {
      remove_written();
      return std::move(req).error();
    }
    // The kind is read before handle, which may move fields out of the request.
    const bool stop = req->kind == WorkerRequest::Kind::Shutdown;
    WorkerResponse reply = handle(*req);
    *req = WorkerRequest();  // the request's shard or lines are not kept while the reply is sent
    if (Status sent = ipc_send(out_, reply); !sent) {
      remove_written();
      return sent;
    }
    if (stop) {
      // On a clean Shutdown the shard is dropped and part_dir_ is left in place.
      shard_.reset();
      return Status::ok();
    }
  }
}

}  // namespace tarvex
