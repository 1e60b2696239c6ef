/*
 * Supplies the bytes of the README.md that write_tokenizer_dir places in every exported tokenizer
 * directory. The guide is kept as a raw string with LF line ends, and readme_text converts it to
 * CR LF once, on its first call. The result is cached in a function-local static, so later calls
 * only return a view into that same string. The guide covers installing, training from a text or
 * Parquet corpus, encoding a corpus to ids in batches, and loading the directory through
 * AutoTokenizer.
 */
#include "export/readme_text.hpp"

#include <string>

namespace tarvex {

namespace {

// Kept with LF line ends here so that the source stays readable; the file
// is written with CR LF, like the module text.
constexpr std::string_view kReadmeLf = R"readme(
### Tarvex Tokenizer

A subword tokenizer whose vocabulary is trained to use as few tokens per character of
your corpus as possible. Text is split into words at white space, every word is followed
by the end-of-word marker `Ġ`, and encoding picks the segmentation with the fewest
vocabulary tokens (dynamic programming over a token trie).

This directory was written by `tarvex_rs` and can be loaded with Hugging Face
`transformers` (remote code) or encoded directly with the native `DpTokenizer`.

---

#### 1) Install

`tarvex-rs` is not on the Python package index: install it from a checkout of its
source (a C++20 compiler and CMake are needed to build it), or from a `git+` URL.

```bash
pip install /path/to/tarvex_rs
```

Parquet corpora are read through `pyarrow`; a text file or any Python iterable (a
generator streams) needs nothing more:

```bash
pip install pyarrow
```

---

#### 2) Train a vocab from your corpus (export a local tokenizer directory)

Training writes a tokenizer directory with these files:

- `vocab.json`: token to id map (the five special tokens hold ids 0 to 4)
- `tokenizer_config.json`: loader configuration for `AutoTokenizer`
- `special_tokens_map.json`: roles of the special tokens
- `tokenization_tarvex.py`: the remote-code tokenizer class `Tarvex`
- `README.md`: this guide

##### 2.1 Text corpus (one sentence per line)

```python
from tarvex_rs import train_to_hf

train_to_hf(
    corpus_file="corpus.txt",
    out_dir="./tokenizer_out",
    num_merges=50000,
    aim_token_num=20000,
    n_max=6,
    num_workers=8,
    multi_process=False,
)
```

##### 2.2 Parquet corpus (streaming read)

```python
from tarvex_rs import train_to_hf_parquet

train_to_hf_parquet(
    parquet_path="./data/parquet",
    out_dir="./tokenizer_out",
    text_column="text",
    max_docs=0,          # 0 = read every document
    batch_size=8192,
    recursive=True,
    num_merges=50000,
    aim_token_num=20000,
    n_max=6,
    num_workers=8,
    multi_process=False,
    chunk_size=4096,
)
```

---

#### 3) Tokenize your corpus with the new vocab → write ids (data prep)

The examples below write one sample per line as space-separated token ids, with the
optional BOS and EOS ids around each sample. They use the native
`DpTokenizer.encode_batch()`, which encodes a whole batch in parallel without holding
the interpreter lock, for throughput.

##### 3.1 Text file → ids

```python
import json
from pathlib import Path

from tarvex_rs import DpTokenizer

TOK_DIR = Path("./tokenizer_out")
VOCAB = TOK_DIR / "vocab.json"
SRC = Path("corpus.txt")
DST = Path("corpus.ids.txt")
BATCH = 256

tok = DpTokenizer(str(VOCAB), "<unk>")
vocab = json.loads(VOCAB.read_text(encoding="utf-8"))
bos_id = vocab.get("<s>")
eos_id = vocab.get("</s>")


def write_batch(out, texts):
    for ids in tok.encode_batch(texts):
        seq = ([bos_id] if bos_id is not None else []) + ids
        if eos_id is not None:
            seq.append(eos_id)
        out.write(" ".join(map(str, seq)) + "\n")


with SRC.open("r", encoding="utf-8", errors="ignore") as src, DST.open("w", encoding="utf-8") as out:
    batch = []
    for line in src:
        text = line.strip()
        if not text:
            continue
        batch.append(text)
        if len(batch) >= BATCH:
            write_batch(out, batch)
            batch = []
    if batch:
        write_batch(out, batch)
```

##### 3.2 Parquet dataset → ids

```python
import pyarrow.dataset as ds

# tok, bos_id, eos_id, BATCH and write_batch as in 3.1
dataset = ds.dataset("./data/parquet", format="parquet")
scanner = dataset.scanner(columns=["text"], batch_size=8192, use_threads=True)

with Path("parquet.ids.txt").open("w", encoding="utf-8") as out:
    batch = []
    for record_batch in scanner.to_batches():
        for text in record_batch.column(0).to_pylist():
            if not text or not text.strip():
                continue
            batch.append(text)
            if len(batch) >= BATCH:
                write_batch(out, batch)
                batch = []
    if batch:
        write_batch(out, batch)
```

---

#### 4) Load the tokenizer for training (local directory)

```python
from transformers import AutoTokenizer

tok = AutoTokenizer.from_pretrained("./tokenizer_out", trust_remote_code=True)
assert tok._native is not None, "native extension tarvex_rs is not active (install tarvex-rs from its source)"

batch = tok(["hello world", "tokens per character"], padding=True)
print(batch["input_ids"])
```

Without the native extension the tokenizer still works, in pure Python, with the same
ids, only slower; set `TARVEX_DISABLE_NATIVE` to force that path.
)readme";

// Builds a copy of lf_text with a carriage return placed in front of every line feed, so "a\nb" (3
// bytes) becomes "a\r\nb" (4 bytes). The input is expected to hold bare LF line ends only: a CR
// already standing before an LF would be kept, and a second CR would be added in front of that LF.
// No other bytes are altered or dropped.
std::string with_crlf(std::string_view lf_text) {
  std::string out;
  // Reserves room for about one added CR per 32 input bytes; for example, 3200 bytes of input
  // reserve 3300. Text with more line breaks than that still converts correctly, because the
  // string simply grows beyond the reservation.
  out.reserve(lf_text.size() + lf_text.size() / 32);
  for (char c : lf_text) {
    // The CR has to be appended before the LF itself so that each pair comes out in CR LF order.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// The static is built on the first call, and C++ guarantees that this initialization runs exactly
// once even if several threads call at the same moment. Every later call returns the cached text
// without converting it again.
std::string_view readme_text() {
  // The raw string starts with the line break after its opening delimiter.
  static const std::string text = with_crlf(kReadmeLf.substr(1));
  // The returned view refers to a static string that lives until the program exits, so callers may
  // hold the view as long as they need it.
  return text;
}

}  // namespace tarvex
