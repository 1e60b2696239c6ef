// Writes the tokenizer directory: vocab.json, tokenizer_config.json,
// special_tokens_map.json, the Python tokenizer module and README.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.hpp"

namespace tarvex {

// The exported vocabulary: the five special tokens in rank order, then every
// other distinct token in byte-wise order. A token's exported id is its
// position here; the trainer's ids do not survive export.
std::vector<std::string_view> export_order(const std::vector<std::string>& id_to_token);

// Exports the trained vocabulary (trainer ids, in id order; the order does
// not change the result) to out_dir, creating it and its parents. Other files
// in out_dir are left alone, except the files of an earlier tokenizer that
// this export does not write (added_tokens.json, tokenizer.json, ...): they
// are removed, each with a log line, so that the directory describes exactly
// the new tokenizer. On failure no file of a partly written export is
// left under its final name, so a directory never looks complete when it is
// not.
Status write_tokenizer_dir(const std::vector<std::string>& id_to_token, const std::string& out_dir);

// Checks, without creating anything, that write_tokenizer_dir can make or
// use out_dir: it is a directory we may write in, or it is missing and its
// nearest existing ancestor is such a directory. Training calls it first, so
// a typo in the path costs nothing instead of a whole training run. Errors
// read as the export's own would.
Status check_out_dir(const std::string& out_dir);

// One training run's claim on its output directory, from before the corpus
// is read until the export is done: an advisory lock (flock) on a file in
// out_dir, which the kernel lets go of however the process ends. A second
// run into the same directory is refused at its start, naming the process
// that holds it, instead of silently overwriting the first one's result.
class OutDirLock {
 public:
  // Creates out_dir (and its parents) when missing and takes the lock.
  static Result<std::unique_ptr<OutDirLock>> acquire(const std::string& out_dir);
  // Lets go of the lock, removes the lock file, and removes the
  // directories acquire made when they are still empty.
  ~OutDirLock();
  OutDirLock(const OutDirLock&) = delete;
  OutDirLock& operator=(const OutDirLock&) = delete;

 private:
  OutDirLock() = default;
  int fd_ = -1;
  std::string dir_, path_;
  std::vector<std::string> created_;  // outermost first
};

}  // namespace tarvex
