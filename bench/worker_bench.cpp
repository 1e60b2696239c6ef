// One worker process driven over its pipes, next to the single-process
// trainer doing the same merges:
//   worker_bench CORPUS STEPS [WORKER_THREADS] [DIFF_BASE]
// The worker is a child forked before anything else starts (so it holds no
// inherited threads or locks) running the request loop the module's
// _run_worker runs. The parent trains STEPS merges single-process first,
// then gives the worker the whole corpus as its shard and sends it
// Init, Stats and the same STEPS merges as ApplyMerge with diff files under
// DIFF_BASE (default /dev/shm; "none" sends use_diff false, to see what the
// files cost). Prints one line of figures.
// Build: cmake -DTARVEX_BUILD_BENCH=ON ..., target worker_bench.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "train/corpus_reader.hpp"
#include "run/pipeline.hpp"
#include "train/preprocess.hpp"
#include "train/train_single.hpp"
#include "worker/worker.hpp"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS STEPS [WORKER_THREADS] [DIFF_BASE]\n", argv[0]);
    return 2;
  }
  if (argc > 3) setenv("WORKER_THREADS", argv[3], 1);
  const std::string base = argc > 4 ? argv[4] : "/dev/shm";
  int to_worker[2], from_worker[2];
  if (pipe(to_worker) != 0 || pipe(from_worker) != 0) die("pipe failed");
  pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    close(to_worker[1]);
    close(from_worker[0]);
    WorkerLoop loop(to_worker[0], from_worker[1]);
    Status st = loop.run();
    _exit(st ? 0 : 1);
  }
  close(to_worker[0]);
  close(from_worker[1]);
  FdWriter to(to_worker[1]);
  FdReader from(from_worker[0]);

  Trainer t;
  t.config.n_values = make_n_values(2, 6);
  t.config.num_merges = std::strtoul(argv[2], nullptr, 10);
  t.config.aim_token_num = 0;
  auto corpus = read_corpus_file(argv[1]);
  if (!corpus) die(corpus.error().joined());
  t.total_chars = corpus->total_chars;
  if (!build_vocab_mp(t, corpus->lines)) die("preprocessing failed");
  corpus->lines.clear();
  std::vector<SeqEntry> shard = t.entries;

  auto t0 = std::chrono::steady_clock::now();
  rebuild_global_stats(t);
  const double single_stats = since(t0);
  t0 = std::chrono::steady_clock::now();
  train_single(t);
  const double single_loop = since(t0);

  auto call = [&](const WorkerRequest& req, const char* label) {
    if (!ipc_send(to, req)) die(std::string("send ") + label);
    Result<WorkerResponse> r = ipc_recv_response(from, label);
    if (!r) die(r.error().joined());
    if (r->kind == WorkerResponse::Kind::Error) die(debug_render(*r));
    return std::move(*r);
  };
  WorkerRequest init = WorkerRequest::of(WorkerRequest::Kind::Init);
  init.entries = std::move(shard);
  for (size_t n : t.config.n_values) init.n_values.push_back(n);
  t0 = std::chrono::steady_clock::now();
  call(init, "init");
  const double init_s = since(t0);
  init = WorkerRequest();

  t0 = std::chrono::steady_clock::now();
  WorkerResponse stats = call(WorkerRequest::of(WorkerRequest::Kind::Stats), "stats");
  const double stats_s = since(t0);
  const size_t stats_keys = stats.stats.size(), stats_bytes = encoded_size(stats);
  stats = WorkerResponse();

  const fs::path dir = fs::path(base) / ("tx_worker_bench_" + std::to_string(getpid()));
  size_t files = 0, bytes = 0;
  double apply_s = 0;
  for (const MergeRecord& m : t.merges) {
    WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::ApplyMerge);
    for (const std::string& s : m.key) req.key.push_back(*t.vocab.find(s));
    req.new_id = *t.vocab.find(m.token);
    req.use_diff = base != "none";
    req.buckets = 1024;
    req.part_dir = (dir / "w0").string();
    t0 = std::chrono::steady_clock::now();
    call(req, "apply");
    apply_s += since(t0);
    if (!req.use_diff) continue;
    for (const auto& f : fs::directory_iterator(dir / "w0")) {
      if (f.path().filename() != "diff_manifest.bin") ++files;
      bytes += f.file_size();
    }
    fs::remove_all(dir);
  }
  call(WorkerRequest::of(WorkerRequest::Kind::Shutdown), "shutdown");
  int status = 0;
  waitpid(child, &status, 0);
  const size_t steps = t.merges.size();
  std::printf(
      "steps=%zu single_stats=%.2fs single_loop=%.2fs worker_init=%.2fs worker_stats=%.2fs stats_keys=%zu "
      "stats_reply_mb=%.1f worker_apply=%.2fs files_per_step=%.1f kb_per_step=%.1f\n",
      steps, single_stats, single_loop, init_s, stats_s, stats_keys, stats_bytes / 1e6, apply_s,
      steps ? double(files) / steps : 0.0, steps ? bytes / 1e3 / steps : 0.0);
  return 0;
}
