// Times vocabulary loading and single-thread minimum-token encoding of a
// file of texts (one per line), in CPU time so that other load on a shared
// machine distorts it less; prints a digest of all ids so that layout
// changes can be checked to give identical output.
// Usage: dp_bench VOCAB_JSON TEXT_FILE [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "encode/dp.hpp"
#include "encode/dp_tokenizer.hpp"
#include "util/flat_map.hpp"
#include "util/utf8.hpp"

using namespace tarvex;

static double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VOCAB_JSON TEXT_FILE [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<std::string> texts;
  std::ifstream in(argv[2], std::ios::binary);
  size_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    if (!utf8_valid(line)) continue;
    bytes += line.size();
    texts.push_back(std::move(line));
  }
  double c0 = thread_cpu_secs();
  auto tok = DpTokenizer::load(argv[1], "<unk>");
  double load_s = thread_cpu_secs() - c0;
  if (!tok) {
    std::fprintf(stderr, "%s\n", tok.error().joined().c_str());
    return 1;
  }
  // Runs alternate between the encoder (which takes the array path for texts
  // of up to 1 MB) and the backward reader it uses for longer texts (no array
  // of characters), so both see the same machine load; digests must agree.
  std::vector<double> secs, array_secs;
  uint64_t digest = 0, tokens = 0, array_digest = 0;
  std::vector<uint32_t> ids;
  for (int r = 0; r < 2 * runs; ++r) {
    const bool array_path = r % 2 == 1;
    uint64_t d = 0, n = 0;
    double t0 = thread_cpu_secs();
    for (const auto& t : texts) {
      if (array_path) {
        dp_min_ids_of_text(tok->trie(), t, tok->unk_id(), ids);
      } else {
        ids = tok->encode(t);
      }
      n += ids.size();
      for (uint32_t id : ids) d = mix64(d ^ id);
    }
    (array_path ? array_secs : secs).push_back(thread_cpu_secs() - t0);
    (array_path ? array_digest : digest) = d;
    tokens = n;
  }
  std::sort(secs.begin(), secs.end());
  std::sort(array_secs.begin(), array_secs.end());
  double med = secs[secs.size() / 2];
  std::printf("backward reader: encode_median=%.3fs digest=%016llx%s\n", array_secs[array_secs.size() / 2],
              static_cast<unsigned long long>(array_digest), array_digest == digest ? "" : " DIFFERS");
  std::printf("texts=%zu bytes=%zu nodes=%zu trie_bytes=%zu load=%.3fs encode_median=%.3fs (%.2f MB per CPU-second) "
              "tokens=%llu digest=%016llx\n",
              texts.size(), bytes, tok->trie().node_count(), tok->trie().memory_bytes(), load_s, med, static_cast<double>(bytes) / 1e6 / med,
              static_cast<unsigned long long>(tokens), static_cast<unsigned long long>(digest));
  return 0;
}
