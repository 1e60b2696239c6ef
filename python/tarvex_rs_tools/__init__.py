"""Pure-Python companions of the ``tarvex_rs`` extension module.

The extension itself is the whole product; this package holds what is
easier to keep in Python: the command line, the export to a
``tokenizers`` fast-tokenizer file, and the relay that hosts a training
worker on a Ray cluster. None of it is imported by ``tarvex_rs``.
"""
