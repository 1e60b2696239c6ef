"""Parquet input read by the worker processes of a multi-process run.

The coordinator plans from the dataset's metadata alone: each worker gets a
contiguous run of the dataset's rows, as row ranges of its files. A worker
then opens those files itself, on its own machine, checks that each is the
file the coordinator planned from, and reads its rows through pyarrow.
Every statistic of training is a sum over texts, so how the rows are split
does not change the result.
"""
import hashlib
import os

# How much of a file's end is read in one request when its footer is taken.
_TAIL = 64 << 10


def _location(source, path):
    """Where a worker opens `path`, a file of the dataset opened from
    `source`: an absolute local path, or the source's scheme (and query, which
    carries options such as a region or an endpoint) around the path, for
    pyarrow to resolve again on the worker's machine."""
    if "://" not in source:
        return os.path.abspath(path)
    scheme = source.split("://", 1)[0]
    query = source.split("?", 1)[1] if "?" in source else ""
    return f"{scheme}://{path}" + (f"?{query}" if query else "")


def _footer_digest(fs, path, size):
    """A digest of the file's footer (its metadata: schema, row groups, page
    offsets and sizes, statistics), read from the end of the file."""
    with fs.open_input_file(path) as f:
        take = min(size, _TAIL)
        f.seek(size - take)
        tail = f.read(take)
        if len(tail) < 8 or tail[-4:] != b"PAR1":
            return 0
        length = int.from_bytes(tail[-8:-4], "little")
        if length + 8 > size:
            return 0
        if length + 8 > take:
            f.seek(size - 8 - length)
            footer = f.read(length)
        else:
            footer = tail[-8 - length:-8]
    return int.from_bytes(hashlib.blake2b(footer, digest_size=8).digest(), "little")


def plan(dataset, source, column, workers):
    """Per worker, the pieces it reads: (location, size, digest, rows, begin,
    end) with rows `begin` to `end` of a file of `rows` rows. None when the
    dataset is not a set of parquet files pyarrow lists (the caller then
    streams the batches itself). Workers that would get no row are left out.
    """
    import pyarrow.dataset as ds

    if not isinstance(dataset, ds.FileSystemDataset) or not isinstance(source, (str, list)):
        return None
    if isinstance(source, list):
        source = source[0] if source else ""
    fs = dataset.filesystem
    files = []
    for frag in dataset.get_fragments():
        if not isinstance(frag, ds.ParquetFileFragment):
            return None
        md = frag.metadata
        # A file without the column gives only missing values.
        if md.num_rows == 0 or column not in md.schema.to_arrow_schema().names:
            continue
        size = fs.get_file_info(frag.path).size
        files.append((_location(source, frag.path), size, _footer_digest(fs, frag.path, size), md.num_rows))
    total = sum(f[3] for f in files)
    workers = max(1, min(workers, total))
    out = [[] for _ in range(workers)]
    at = 0  # rows of the dataset before the current file
    for location, size, digest, rows in files:
        for w in range(workers):
            lo, hi = total * w // workers, total * (w + 1) // workers
            begin, end = max(lo, at), min(hi, at + rows)
            if begin < end:
                out[w].append((location, size, digest, rows, begin - at, end - at))
        at += rows
    return [pieces for pieces in out if pieces]


def open_piece(location, size, digest, rows, column, begin, end, batch):
    """The batches of rows `begin` to `end` of one file, after checking that
    it is the file the coordinator planned from; or the text of why it is
    not."""
    import pyarrow.fs
    import pyarrow.parquet as pq

    if "://" in location:
        fs, path = pyarrow.fs.FileSystem.from_uri(location)
    else:
        fs, path = pyarrow.fs.LocalFileSystem(), location
    info = fs.get_file_info(path)
    if info.type == pyarrow.fs.FileType.NotFound:
        return None, f"parquet file {location} is not there on this machine"
    changed = f"parquet file {location} differs from the one the coordinator planned from"
    tail = "it differs on this machine or changed"
    if info.size != size:
        return None, f"{changed} ({info.size} bytes here, not {size}): {tail}"
    if _footer_digest(fs, path, size) != digest:
        return None, f"{changed} (its metadata differs): {tail}"
    f = pq.ParquetFile(fs.open_input_file(path))
    if f.metadata.num_rows != rows:
        return None, f"{changed} ({f.metadata.num_rows} rows here, not {rows}): {tail}"
    return _rows(f, column, begin, end, max(1, batch)), None


def _rows(f, column, begin, end, batch):
    """Batches of one column's rows `begin` to `end`, reading only the row
    groups that hold them."""
    at = 0
    try:
        for g in range(f.metadata.num_row_groups):
            n = f.metadata.row_group(g).num_rows
            if at + n > begin and at < end:
                for b in f.iter_batches(batch_size=batch, row_groups=[g], columns=[column]):
                    lo, hi = max(begin - at, 0), min(end - at, b.num_rows)
                    if lo < hi:
                        yield b.slice(lo, hi - lo)
                    at += b.num_rows
                    if at >= end:
                        return
            else:
                at += n
            if at >= end:
                return
    finally:
        f.close()
        # Arrow keeps freed buffers in its own pool; they go back to the
        # system here, before the worker builds its shard.
        import pyarrow

        pyarrow.default_memory_pool().release_unused()
