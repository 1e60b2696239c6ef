// Argument tables of the training functions and their conversion into a
// TrainConfig, shared by every entry point.
#pragma once

#include <string>
#include <vector>

#include "module/args.hpp"
#include "train/config.hpp"

namespace tarvex::py {

// What the caller passes first: a corpus file, an iterable or a parquet path.
enum class Source { File, Iter, Parquet };

std::vector<ArgSpec> train_arg_specs(Source source);

TrainConfig make_config(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& values);

// "train_to_hf(corpus_file, out_dir, num_merges=50000, ...)": the signature
// of the function taking `source`, from the option table.
std::string signature_text(const char* function, Source source);
// One line per option the function takes: "  name: what it does.".
std::string options_text(Source source);
// The option table for the command line, a list of (name, kind, default,
// help, functions, generic): kind "count", "flag" or "str"; functions the
// names "file", "iter", "parquet" of the functions that take it; generic
// whether the command line lists it among its generic options. New
// reference, or null with an exception set.
PyObject* train_options_table();

// The checks every training function makes after conversion; returns false
// with ValueError set. `check_chunk_size` for the iterable and parquet paths.
bool validate_config(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& values, bool check_chunk_size);

// With multi_process and MP_RAY_ADDRESS set, the workers are hosted on a Ray
// cluster through a relay that needs the `ray` package: checked here, before
// any corpus is read, instead of failing in every relay. Returns false with
// ValueError set.
bool check_ray_host(const TrainConfig& config);

// Saves MP_PY_WORKER, sets it to "1" (multi-process) or removes it, and puts
// the saved value back (or removes it) when dropped, whatever the outcome.
class WorkerEnvGuard {
 public:
  explicit WorkerEnvGuard(bool multi_process);
  ~WorkerEnvGuard();
  WorkerEnvGuard(const WorkerEnvGuard&) = delete;
  WorkerEnvGuard& operator=(const WorkerEnvGuard&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace tarvex::py
