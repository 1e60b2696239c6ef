// The coordinator's requests of the default multi-process path: counts at a
// floor, exact counts of given keys, merges whose changes come back in the
// replies, and the corpus's totals. Nothing of a step touches the disk.
#include <algorithm>
#include <atomic>
#include <queue>

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

Result<std::vector<WorkerResponse>> exchange(ProcPool& pool, const std::function<const WorkerRequest&(size_t)>& req,
                                             WorkerResponse::Kind want, const char* what, bool starts) {
  const size_t n = pool.size();
  for (size_t i = 0; i < n; ++i) TARVEX_TRY(send_to(*pool[i], req(i)));
  TARVEX_TRY(await_replies(pool, what));
  // Of several failures the first to arrive is the one reported. Large
  // replies (counts) are read on the pool's threads, each decoded as it
  // comes; a merge step's are mostly small, and waking threads for them
  // would cost more than reading them one after the other.
  std::vector<WorkerResponse> replies(n);
  std::vector<std::optional<Error>> errors(n);
  std::vector<size_t> arrival(n, 0);
  std::atomic<size_t> arrived{0};
  auto read = [&](size_t i) {
    Result<WorkerResponse> r = ipc_recv_response(*pool[i]->reader, "worker:" + std::to_string(i) + ":" + what);
    arrival[i] = arrived.fetch_add(1);
    if (!r)
      errors[i] = std::move(r).error();
    else if (r->kind == WorkerResponse::Kind::Error && starts)
      errors[i] = Error("worker " + std::to_string(i) + " init failed: " + debug_render(*r));
    else if (r->kind == WorkerResponse::Kind::Error)
      errors[i] = Error(r->message).wrap("worker " + std::to_string(i));
    else if (r->kind != want)
      errors[i] = Error(std::string("unexpected ") + what + " reply: " + debug_render(*r));
    else
      replies[i] = std::move(*r);
  };
  if (want == WorkerResponse::Kind::MergeDelta) {
    for (size_t i = 0; i < n; ++i) read(i);
  } else {
    ThreadPool::global().parallel_for(n, read);
  }
  std::optional<size_t> first;
  for (size_t i = 0; i < n; ++i)
    if (errors[i] && (!first || arrival[i] < arrival[*first])) first = i;
  if (first) return std::move(*errors[*first]);
  return replies;
}


Result<uint64_t> pool_best_score(ProcPool& pool) {
  const WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::CountFloor);
  Result<std::vector<WorkerResponse>> got =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return req; }, WorkerResponse::Kind::Counted, "stats");
  if (!got) return std::move(got).error();
  uint64_t best = 0;
  for (const WorkerResponse& r : *got) best = sat_add_u64(best, r.best);
  return best;
}

Result<FloorCount> count_at_floor(ProcPool& pool, uint32_t floor) {
  const auto start = std::chrono::steady_clock::now();
  const size_t n = pool.size();
  WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::CountFloor);
  req.floor = std::max<uint32_t>(floor, 2);
  req.parts = n;
  Result<std::vector<WorkerResponse>> got =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return req; }, WorkerResponse::Kind::Counted, "stats");
  if (!got) return std::move(got).error();
  std::vector<WorkerResponse>& counted = *got;

  FloorCount out;
  out.floor = static_cast<uint32_t>(req.floor);

  // The shards' sorted lists merged key by key. A key some shard did not
  // report has fewer than that shard's `keep` there; if even that much
  // could not lift its total to the floor it is dropped, otherwise the
  // shards that did not report it are asked for its exact count. A key is
  // named by where it first appears in the replies, which stay until the
  // table is built: at the lowest floors the shards report hundreds of
  // thousands of keys, and a copy of each would be the count's peak.
  struct Open {
    size_t worker, at;
  };
  auto key_at = [&](const Open& o) { return counted[o.worker].counted.key(o.at); };
  auto later = [&](const Open& a, const Open& b) {
    const std::span<const TokenId> ka = key_at(a), kb = key_at(b);
    if (!std::ranges::equal(ka, kb)) return std::ranges::lexicographical_compare(kb, ka);
    return a.worker > b.worker;
  };
  std::priority_queue<Open, std::vector<Open>, decltype(later)> heads(later);
  for (size_t w = 0; w < n; ++w)
    if (!counted[w].counted.empty()) heads.push(Open{w, 0});
  struct Pending {
    Open where;
    uint64_t sum;
  };
  std::vector<Pending> keys;  // in key order
  std::vector<std::vector<size_t>> ask(n);  // per shard: indexes into keys
  std::vector<char> reported(n);
  while (!heads.empty()) {
    const Open first = heads.top();
    const std::span<const TokenId> key = key_at(first);
    uint64_t sum = 0;
    std::fill(reported.begin(), reported.end(), 0);
    while (!heads.empty() && std::ranges::equal(key_at(heads.top()), key)) {
      Open o = heads.top();
      heads.pop();
      sum += counted[o.worker].counted.freqs[o.at];
      reported[o.worker] = 1;
      if (++o.at < counted[o.worker].counted.size()) heads.push(o);
    }
    uint64_t bound = sum;
    bool all = true;
    for (size_t w = 0; w < n; ++w)
      if (!reported[w]) {
        all = false;
        bound += counted[w].keep ? counted[w].keep - 1 : 0;
      }
    if (bound < out.floor) continue;
    if (!all)
      for (size_t w = 0; w < n; ++w)
        if (!reported[w]) ask[w].push_back(keys.size());
    keys.push_back(Pending{first, sum});
  }

  size_t asked = 0;
  for (size_t w = 0; w < n; ++w) asked += ask[w].size();
  if (asked) {
    std::vector<WorkerRequest> reqs(n, WorkerRequest::of(WorkerRequest::Kind::CountKeys));
    for (size_t w = 0; w < n; ++w) {
      reqs[w].key_list.ends.reserve(ask[w].size());
      reqs[w].key_list.freqs.reserve(ask[w].size());
      for (size_t k : ask[w]) reqs[w].key_list.push_back(key_at(keys[k].where), 0);
    }
    Result<std::vector<WorkerResponse>> counts =
        exchange(pool, [&](size_t w) -> const WorkerRequest& { return reqs[w]; }, WorkerResponse::Kind::Counts, "stats");
    if (!counts) return std::move(counts).error();
    for (size_t w = 0; w < n; ++w) {
      if ((*counts)[w].freqs.size() != ask[w].size())
        return Error("worker " + std::to_string(w) + " counted " + std::to_string((*counts)[w].freqs.size()) +
                     " keys of " + std::to_string(ask[w].size()));
      for (size_t j = 0; j < ask[w].size(); ++j) keys[ask[w][j]].sum += (*counts)[w].freqs[j];
    }
  }
  // In key order, so the table's layout does not depend on the shards.
  size_t keep = 0;
  for (const Pending& p : keys) keep += p.sum >= out.floor;
  out.stats.reserve(keep);
  for (const Pending& p : keys) {
    if (p.sum < out.floor) continue;
    const std::span<const TokenId> key = key_at(p.where);
    const uint32_t f = static_cast<uint32_t>(std::min<uint64_t>(p.sum, UINT32_MAX));
    out.stats[key] = Stat{f, sat_mul_u64(key.size() - 1, f)};
  }
  log_debug("proc_pool", "count floor=" + std::to_string(out.floor) + " keys=" + std::to_string(out.stats.size()) +
                             " asked=" + std::to_string(asked) + " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return out;
}

Result<std::vector<uint64_t>> count_keys(ProcPool& pool, std::span<const SeqKey> keys) {
  WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::CountKeys);
  for (const SeqKey& k : keys) req.key_list.push_back(k.ids(), 0);
  Result<std::vector<WorkerResponse>> got =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return req; }, WorkerResponse::Kind::Counts, "apply");
  if (!got) return std::move(got).error();
  std::vector<uint64_t> sums(keys.size(), 0);
  for (size_t w = 0; w < got->size(); ++w) {
    const std::vector<uint64_t>& f = (*got)[w].freqs;
    if (f.size() != keys.size())
      return Error("worker " + std::to_string(w) + " counted " + std::to_string(f.size()) + " keys of " +
                   std::to_string(keys.size()));
    for (size_t i = 0; i < f.size(); ++i) sums[i] += f[i];
  }
  return sums;
}

Result<uint64_t> pool_tokens(ProcPool& pool) {
  const WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::Totals);
  Result<std::vector<WorkerResponse>> got =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return req; }, WorkerResponse::Kind::Totals, "dump");
  if (!got) return std::move(got).error();
  uint64_t tokens = 0;
  for (const WorkerResponse& r : *got) tokens += r.tokens;
  return tokens;
}

}  // namespace tarvex
