/*
 * Checks the tokenizer export end to end: `write_tokenizer_dir` writes five files into a
 * directory, `export_order` fixes token ids, `append_json_string` escapes JSON keys, `readme_text`
 * supplies the CRLF usage guide, and `OutDirLock` keeps a directory to one run at a time. The
 * `WriterTest` fixture gives each test a fresh temporary root and deletes it afterwards, so the
 * tests share no files. Files are read back byte for byte and directories are compared as sorted
 * name lists. Several tests build broken directories on purpose to check that failed exports leave
 * earlier content as it was.
 */
#include "export/writer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "export/json_text.hpp"
#include "export/module_text.hpp"
#include "export/readme_text.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Kept sorted so it can be compared directly with `listing`, which also sorts.
const std::vector<std::string> kFiveFiles = {"README.md", "special_tokens_map.json", "tokenization_tarvex.py",
                                             "tokenizer_config.json", "vocab.json"};

// Binary mode keeps CRLF and raw UTF-8 bytes unchanged, so comparisons are exact.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates any existing file, which the tests use to plant stale content.
void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Directory iteration order is unspecified, so names are sorted before comparing.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` fills in the XXXXXX in place in `tmpl`'s buffer, so `tmpl` holds the created
    // directory's name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tarvex-writer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // The `error_code` overload keeps a cleanup failure from throwing out of `TearDown`.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(WriterTest, ExportedFilesByteForByte) {
  fs::path out = root_ / "tok";
  ASSERT_TRUE(write_tokenizer_dir({"b", "a", "a\xC4\xA0", "B"}, out.string()));

  EXPECT_EQ(listing(out), kFiveFiles);
  EXPECT_EQ(read_all(out / "vocab.json"),
            "{\n"
            "  \"</s>\": 3,\n"
            "  \"<mask>\": 4,\n"
            "  \"<pad>\": 1,\n"
            "  \"<s>\": 2,\n"
            "  \"<unk>\": 0,\n"
            "  \"B\": 5,\n"
            "  \"a\": 6,\n"
            "  \"a\xC4\xA0\": 7,\n"
            "  \"b\": 8\n"
            "}\n");
  EXPECT_EQ(read_all(out / "tokenizer_config.json"),
            "{\n"
            "  \"auto_map\": {\n"
            "    \"AutoTokenizer\": [\n"
            "      \"tokenization_tarvex.Tarvex\",\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"bos_token\": \"<s>\",\n"
            "  \"eos_token\": \"</s>\",\n"
            "  \"mask_token\": \"<mask>\",\n"
            "  \"model_max_length\": 1000000000,\n"
            "  \"pad_token\": \"<pad>\",\n"
            "  \"tokenizer_class\": \"Tarvex\",\n"
            "  \"unk_token\": \"<unk>\"\n"
            "}\n");
  EXPECT_EQ(read_all(out / "special_tokens_map.json"),
            "{\n"
            "  \"bos_token\": \"<s>\",\n"
            "  \"eos_token\": \"</s>\",\n"
            "  \"mask_token\": \"<mask>\",\n"
            "  \"pad_token\": \"<pad>\",\n"
            "  \"unk_token\": \"<unk>\"\n"
            "}\n");
  EXPECT_EQ(read_all(out / "tokenization_tarvex.py"), std::string(tokenizer_module_text()));
  EXPECT_EQ(read_all(out / "README.md"), std::string(readme_text()));
}

TEST_F(WriterTest, ReadmeIsCrLfUsageGuide) {
  std::string readme(readme_text());
  ASSERT_FALSE(readme.empty());
  // `rfind` with position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(readme.rfind("### Tarvex Tokenizer\r\n", 0), 0u);
  EXPECT_EQ(readme.substr(readme.size() - 2), "\r\n");
  // Every LF must have a CR before it and every CR an LF after it, so no bare line ending of
  // either kind can appear.
  for (size_t i = 0; i < readme.size(); ++i) {
    if (readme[i] == '\n') {
      ASSERT_TRUE(i > 0 && readme[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (readme[i] == '\r') {
      ASSERT_TRUE(i + 1 < readme.size() && readme[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
  // The sections in order, each with the calls it must show.
  const std::vector<std::string> in_order = {
      "1) Install",
      "pip install /path/to/tarvex_rs",
      "pip install pyarrow",
      "2) Train a vocab from your corpus (export a local tokenizer directory)",
      "`vocab.json`",
      "`tokenizer_config.json`",
      "`special_tokens_map.json`",
      "`tokenization_tarvex.py`",
      "`README.md`",
      "train_to_hf(",
      "corpus_file=\"corpus.txt\"",
      "out_dir=\"./tokenizer_out\"",
      "num_merges=50000",
      "aim_token_num=20000",
      "n_max=6",
      "num_workers=8",
      "multi_process=False",
      "train_to_hf_parquet(",
      "text_column=\"text\"",
      "max_docs=0",
      "batch_size=8192",
      "recursive=True",
      "chunk_size=4096",
      "3) Tokenize your corpus with the new vocab \xE2\x86\x92 write ids (data prep)",
      "encode_batch()",
      "BATCH = 256",
      "DpTokenizer(str(VOCAB), \"<unk>\")",
      "vocab.get(\"<s>\")",
      "vocab.get(\"</s>\")",
      "errors=\"ignore\"",
      "format=\"parquet\"",
      "batch_size=8192, use_threads=True",
      "to_batches()",
      "column(0).to_pylist()",
      "4) Load the tokenizer for training (local directory)",
      "AutoTokenizer.from_pretrained(\"./tokenizer_out\", trust_remote_code=True)",
      "assert tok._native is not None, \"native extension",
  };
  // `at` moves past the end of each match, so each needle must appear after the previous one; this
  // enforces order, not just presence.
  size_t at = 0;
  for (const auto& needle : in_order) {
    size_t found = readme.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle;
    at = found + needle.size();
  }
}

TEST(ExportOrderTest, SpecialsFirstThenBytes) {
  struct C {
    std::vector<std::string> trained;
    std::vector<std::string> exported_after_specials;
  };
  // Each case lists only what follows the five specials, which always take ids 0 to 4 in fixed
  // order, with any trained copy of a special dropped.
  const std::vector<C> cases = {
      {{}, {}},
      {{"<s>"}, {}},                                   // a trained special keeps its rank
      {{"<unk>", "<mask>", "x"}, {"x"}},
      {{"b", "a", "a\xC4\xA0", "B"}, {"B", "a", "a\xC4\xA0", "b"}},
      {{"x", "x", "y", "x"}, {"x", "y"}},              // duplicates collapse
      {{"\xC3\xA9", "z", "0", "ab", "a"}, {"0", "a", "ab", "z", "\xC3\xA9"}},  // bytes, unsigned
      {{"", "a"}, {"", "a"}},                          // the empty string is a token like any other
      {{"<s>x", "<s"}, {"<s", "<s>x"}},                // only exact specials are special
  };
  const std::vector<std::string> specials = {"<unk>", "<pad>", "<s>", "</s>", "<mask>"};
  for (const auto& c : cases) {
    std::vector<std::string> expected = specials;
    expected.insert(expected.end(), c.exported_after_specials.begin(), c.exported_after_specials.end());
    auto got = export_order(c.trained);
    // `export_order`'s result is copied into a vector so it compares with `expected` whatever its
    // own range type is.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected);
    // The trainer's order does not matter.
    std::vector<std::string> reversed(c.trained.rbegin(), c.trained.rend());
    auto again = export_order(reversed);
    EXPECT_EQ(std::vector<std::string>(again.begin(), again.end()), expected);
  }
}

TEST(JsonStringTest, Escaping) {
  struct C {
    std::string raw, json;
  };
  const std::vector<C> cases = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\x7f", "\"\x7f\""},                            // DEL stays raw
      {"/", "\"/\""},
      {"a\xC4\xA0", "\"a\xC4\xA0\""},                  // END_TOKEN stays raw UTF-8
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.raw);
    EXPECT_EQ(out, c.json);
  }
}

TEST_F(WriterTest, VocabEscapesTokens) {
  fs::path out = root_ / "tok";
  ASSERT_TRUE(write_tokenizer_dir({"a\tb", "\"", "\\", std::string("\x01", 1), "\xC4\xA0"}, out.string()));
  EXPECT_EQ(read_all(out / "vocab.json"),
            "{\n"
            "  \"\\u0001\": 5,\n"
            "  \"\\\"\": 6,\n"
            "  \"</s>\": 3,\n"
            "  \"<mask>\": 4,\n"
            "  \"<pad>\": 1,\n"
            "  \"<s>\": 2,\n"
            "  \"<unk>\": 0,\n"
            "  \"\\\\\": 7,\n"
            "  \"a\\tb\": 8,\n"
            "  \"\xC4\xA0\": 9\n"
            "}\n");
}

TEST_F(WriterTest, NestedDirCreatedAndReexportKeepsOtherFiles) {
  fs::path out = root_ / "a" / "b" / "c";
  // A trailing slash is accepted, and the missing parents a and b are created.
  ASSERT_TRUE(write_tokenizer_dir({"x"}, out.string() + "/"));
  write_all(out / "notes.txt", "mine");
  write_all(out / "vocab.json", "stale");
  ASSERT_TRUE(write_tokenizer_dir({"y"}, out.string()));

  std::vector<std::string> expected = kFiveFiles;
  expected.push_back("notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(out), expected);  // no staging left behind either
  EXPECT_EQ(read_all(out / "notes.txt"), "mine");
  // "y" is the only trained token, so it takes id 5 right after the five specials, replacing the
  // planted "stale" content.
  EXPECT_NE(read_all(out / "vocab.json").find("\"y\": 5"), std::string::npos);
}

TEST_F(WriterTest, RelativeOutDirIsUnderWorkingDirectory) {
  fs::path saved = fs::current_path();
  // The working directory is restored before `ASSERT_TRUE`, which returns early on failure and
  // would otherwise leave later tests running inside `root_`.
  fs::current_path(root_);
  Status st = write_tokenizer_dir({"x"}, "rel/tok");
  fs::current_path(saved);
  ASSERT_TRUE(st);
  EXPECT_EQ(listing(root_ / "rel" / "tok"), kFiveFiles);
}

TEST_F(WriterTest, UnusableOutDirFailsAndWritesNothing) {
  write_all(root_ / "file", "content");
  struct C {
    std::string out_dir;
    std::string os_text;  // how the chain must end
  };
  const std::vector<C> cases = {
      {(root_ / "file").string(), "(os error 17)"},        // names a regular file
      {(root_ / "file" / "sub").string(), "(os error 20)"},  // a parent is a regular file
  };
  for (const auto& c : cases) {
    Status st = write_tokenizer_dir({"x"}, c.out_dir);
    ASSERT_FALSE(st) << c.out_dir;
    const auto& chain = st.error().chain();
    ASSERT_GE(chain.size(), 2u);
    // The first entry of the error chain names the requested path and the last ends with the OS
    // error text.
    EXPECT_NE(chain.front().find(c.out_dir), std::string::npos) << st.error().joined();
    EXPECT_TRUE(chain.back().ends_with(c.os_text)) << st.error().joined();
  }
  EXPECT_EQ(read_all(root_ / "file"), "content");
  // Neither case may create anything beside "file".
  EXPECT_EQ(listing(root_), std::vector<std::string>{"file"});
}

TEST_F(WriterTest, BadArgumentsAreErrors) {
  EXPECT_FALSE(write_tokenizer_dir({"x"}, ""));
  fs::path out = root_ / "tok";
  // A lone 0xC4 lead byte has no continuation byte; validation rejects it before any directory is
  // created, as the `exists` check below confirms.
  Status st = write_tokenizer_dir({"ok", "\xC4"}, out.string());  // truncated UTF-8
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().joined().find("not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(WriterTest, FailedWriteLeavesNoCompleteLookingDirectory) {
  // README.md cannot be replaced (a non-empty directory holds the name), so
  // the export fails after staging every file; vocab.json must not appear
  // and nothing of the staging may stay behind.
  fs::path out = root_ / "tok";
  fs::create_directories(out / "README.md" / "inner");
  Status st = write_tokenizer_dir({"x"}, out.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().chain().front().find("README.md"), std::string::npos) << st.error().joined();
  EXPECT_FALSE(fs::exists(out / "vocab.json"));
  // Any leftover staging entry would carry ".tarvex-export" in its name.
  for (const auto& name : listing(out)) EXPECT_EQ(name.find(".tarvex-export"), std::string::npos) << name;
}

// Files of an earlier tokenizer that this export does not write go; the
// user's own files stay.
TEST_F(WriterTest, EarlierTokenizerFilesAreRemovedOthersKept) {
  fs::path out = root_ / "tok";
  fs::create_directories(out / "weights");
  const std::vector<std::string> stale = {"added_tokens.json", "tokenizer.json", "chat_template.jinja",
                                          "chat_template.json", "merges.txt", "vocab.txt", "tokenizer.model",
                                          "spiece.model", "sentencepiece.bpe.model"};
  for (const auto& name : stale) write_all(out / name, "old");
  write_all(out / "config.json", "model");
  ASSERT_TRUE(write_tokenizer_dir({"x"}, out.string()));
  std::vector<std::string> expected = kFiveFiles;
  // The unrelated config.json and weights directory survive, while every planted name in `stale`
  // is gone.
  expected.insert(expected.end(), {"config.json", "weights"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(out), expected);
  EXPECT_EQ(read_all(out / "config.json"), "model");
}

// A failed export puts an earlier tokenizer's files back where they were.
TEST_F(WriterTest, FailedExportRestoresEarlierTokenizerFiles) {
  fs::path out = root_ / "tok";
  fs::create_directories(out / "README.md" / "inner");  // cannot be replaced: the renames fail
  write_all(out / "added_tokens.json", "{\"<new>\": 9}");
  write_all(out / "tokenizer.json", "old");
  ASSERT_FALSE(write_tokenizer_dir({"x"}, out.string()));
  EXPECT_FALSE(fs::exists(out / "vocab.json"));
  EXPECT_EQ(read_all(out / "added_tokens.json"), "{\"<new>\": 9}");
  EXPECT_EQ(read_all(out / "tokenizer.json"), "old");
}

// One run at a time: a second claim on the directory is refused, naming the
// holder, until the first lets go; letting go removes the lock file and, if
// the run made the directory and wrote nothing, the directory.
TEST_F(WriterTest, OutDirLockRefusesASecondRun) {
  fs::path out = root_ / "new" / "tok";
  {
    auto first = OutDirLock::acquire(out.string());
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_TRUE(fs::is_directory(out));
    // The trailing slash still names the same directory; the refusal shows this process's own pid
    // because it holds the first lock.
    auto second = OutDirLock::acquire(out.string() + "/");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(), "output directory " + out.string() + " is in use by another training run (pid " +
                                           std::to_string(::getpid()) +
                                           "); wait for it to finish or choose another output directory");
  }
  // The scope end released both locks; the run had created tok and its parent new and wrote
  // nothing, so both are gone.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  {
    auto again = OutDirLock::acquire(out.string());
    ASSERT_TRUE(again) << again.error().joined();
    // Holding the lock does not stop this process from exporting into the same directory.
    ASSERT_TRUE(write_tokenizer_dir({"x"}, out.string()));
  }
  EXPECT_EQ(listing(out), kFiveFiles);  // the export stays, the lock file goes
}

TEST_F(WriterTest, OutDirLockFailsOnUnusablePaths) {
  write_all(root_ / "file", "content");
  for (const fs::path& bad : {root_ / "file", root_ / "file" / "sub"}) {
    auto lock = OutDirLock::acquire(bad.string());
    ASSERT_FALSE(lock) << bad;
    // Failure is reported at the directory-creation step, and the failing path is named in the
    // first chain entry.
    EXPECT_EQ(lock.error().chain().front(), "create directory " + bad.string());
  }
  EXPECT_FALSE(OutDirLock::acquire(""));
  EXPECT_EQ(listing(root_), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// An export killed on the way leaves its staging directory; the next
// export into the same directory removes those whose process is gone, and
// leaves alone the one of an export still running.
TEST(WriterStagingTest, StaleStagingDirectoriesAreRemoved) {
  namespace fs = std::filesystem;
  // Uses its own temporary directory and removes it at the end, since it does not use the fixture.
  std::string tmpl = (fs::temp_directory_path() / "tarvex_staging_XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path out = tmpl;
  // This name carries this test's own pid, so its process is running and the staging directory
  // must stay.
  const std::string alive = ".tarvex-export-" + std::to_string(::getpid()) + "-abcdef";
  for (const std::string& name : {std::string(".tarvex-export-999999999-abcdef"), std::string(".tarvex-export-abcdef"),
                                  alive, std::string(".tarvex-export-notours"), std::string(".tarvex-exported")}) {
    fs::create_directories(out / name);
    // Each staging directory holds a file, so removing one means removing a non-empty tree.
    std::ofstream(out / name / "vocab.json") << "{}";
  }
  ASSERT_TRUE(write_tokenizer_dir({"x"}, out.string()));
  std::vector<std::string> left;
  // Only directories are collected, leaving out the five files the export writes.
  for (const auto& e : fs::directory_iterator(out))
    if (e.is_directory()) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The dead-pid name and ".tarvex-export-abcdef" are removed; ".tarvex-export-notours" and
  // ".tarvex-exported" stay, as does the live one.
  EXPECT_EQ(left, (std::vector<std::string>{alive, ".tarvex-export-notours", ".tarvex-exported"}));
  fs::remove_all(out);
}

}  // namespace
}  // namespace tarvex
