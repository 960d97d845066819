"""Types of the compiled extension module `velquarix._native`.

Ids, widths, counts and byte budgets are ints: token and state ids from 0 to 2**32 - 1, budgets
and counts from 0 to 2**64 - 1 (a value out of range raises OverflowError). Where a method writes
a mask, `out` is any writable, C-contiguous buffer of exactly the mask's byte length: a
`bytearray`, a `memoryview`, a numpy array or one row of a (batch, words) bitmask.
"""

import sys
from collections.abc import Sequence
from typing import Final, final

from typing_extensions import Buffer, TypeAlias

# Token bytes: a bytes-like object or a sequence of ints from 0 to 255.
_TokenBytes: TypeAlias = Buffer | Sequence[int]
# Pairs of (token bytes, the token ids that share those bytes).
_TokenList: TypeAlias = Sequence[tuple[_TokenBytes, Sequence[int]]]
# VQIR wire bytes: bytes, bytearray or any other sequence of ints from 0 to 255 (never a str).
_WireBytes: TypeAlias = bytes | bytearray | Sequence[int]

__all__: Final = [
    "PyIndex",
    "PySchemaIR",
    "PyVocabulary",
    "PyMaskTableView",
    "PyStructuredMatcher",
    "Compiler",
    "SchemaProgram",
    "CompiledVocabulary",
    "BoundSchema",
    "Session",
    "VelquarixError",
    "schema_to_ir",
    "schema_to_ir_with_resources",
    "schema_to_ir_with_external_refs",
    "regex_ir",
    "ir_from_wire",
    "compile_ir",
    "compile_json_schema",
    "compile_json_schema_with_vocabulary",
    "compile_ir_with_vocabulary",
    "executable_cache_stats",
    "clear_executable_cache",
    "trie_cache_stats",
    "configure_vocab_build_budget",
    "configure_vocab_serving_budget",
    "vocab_build_budget_stats",
    "vocab_serving_budget_stats",
    "configure_automaton_build_budget",
    "automaton_build_budget_stats",
]


@final
class PyIndex:
    """A read-only, frozen handle to a compiled artifact. State and token ids cross the wall as ints
    from 0 to 2**32 - 1; a forged state id is DEAD-equivalent, never a crash.
    """

    def start(self) -> int:
        """The anchored start state."""
    def dead(self) -> int:
        """The canonical DEAD state."""
    def start_is_dead(self) -> bool:
        """Whether the language accepts nothing (the start state is DEAD)."""
    def vocab_size(self) -> int:
        """The token-id space the mask covers (`max_token_id + 1`)."""
    def words_per_row(self) -> int:
        """The number of packed 32-bit words per mask row."""
    def bind_mode(self) -> str:
        """The bind mode this index was compiled under, as its public mode string (`byte_trie`,
        `byte_trie_lazy`, or `naive`). Lets a caller confirm the default path is the packed `byte_trie`.
        """
    def retained_bytes(self) -> int:
        """Packed mask bytes retained by this artifact. Lazy and naive artifacts return zero."""
    def is_accepting(self, state: int) -> bool:
        """Stopping at `state` yields a complete, valid instance."""
    def can_continue(self, state: int) -> bool:
        """Some token can extend `state`."""
    def is_dead(self, state: int) -> bool:
        """`state` is the permanent dead sink."""
    def eos_legal(self, state: int) -> bool:
        """EOS is legal at `state` (equivalently, it accepts). EOS is never a mask bit."""
    def advance(self, state: int, token: int) -> int:
        """Consumes `token` from `state`, returning the next state. Raises `VelquarixError` with code
        `IllegalToken` if the id is unknown or no byte path exists.
        """
    def allowed_ids(self, state: int) -> list[int]:
        """The ascending list of token ids allowed at `state` (EOS excluded). Reads the per-state mask
        cache, so repeated calls on one state do not re-walk the vocabulary.
        """
    def mask_words(self, states: Sequence[int], rows: Sequence[int] | None) -> list[int]:
        """Returns packed little-endian mask words. `rows` optionally selects output rows."""
    def mask_words_into(
        self, states: Sequence[int], out: Buffer, rows: Sequence[int] | None
    ) -> None:
        """Like `mask_words`, but fills a caller-owned little-endian writable buffer `out` (a `bytearray`,
        a `memoryview` or a numpy array of exactly `4 * rows * words_per_row` bytes, e.g. viewable as
        `numpy.frombuffer(out, "<u4")`) - no list of ints.
        """
    def mask_word_into_state(self, state: int, out: Buffer) -> None:
        """Single-state fast path for `mask_words_into` - takes one state id instead of a list of them, for
        the common one-state-per-step decoding loop.
        """
    def mask_table_view(self) -> PyMaskTableView:
        """Acquires a read-only packed-table view that retains the artifact independently."""


@final
class PySchemaIR:
    """A frozen typed IR handle exposing read-only structure (version, content address, diagnostics,
    VQIR bytes).
    """

    def ir_version(self) -> int:
        """The IR schema version."""
    def node_count(self) -> int:
        """The number of arena nodes."""
    def is_supported(self) -> bool:
        """Whether every occurrence is supported (no diagnostics), so the IR can be compiled."""
    def requires_structured_backend(self) -> bool:
        """Whether this IR needs `PyStructuredMatcher` instead of `compile_ir`/`compile_json_schema*`.
        """
    def canonical_hash(self) -> bytes:
        """The blake3 content address (32 bytes), stable across serialization."""
    def to_wire(self) -> bytes:
        """The serialized VQIR envelope: this is the validated wire data, not the typed object."""
    def diagnostics(self) -> list[tuple[str, str]]:
        """One `(machine_code, json_pointer)` pair per rejected occurrence."""


@final
class PyVocabulary:
    """Immutable vocabulary handle with a deterministic fingerprint and bounded cache."""

    def __new__(
        cls, eos_token_id: int, tokens: _TokenList, logits_vocab_size: int | None = None
    ) -> PyVocabulary: ...
    @staticmethod
    def from_packed_buffers(
        token_bytes: Buffer,
        byte_offsets: Buffer,
        token_ids: Buffer,
        id_offsets: Buffer,
        eos_token_id: int,
        logits_vocab_size: int | None = None,
    ) -> PyVocabulary:
        """Builds from four packed little-endian CSR buffers while the GIL is released."""
    @staticmethod
    def from_id_ordered_tokens(
        decoded_tokens: Sequence[_TokenBytes | None],
        eos_token_id: int,
        logits_vocab_size: int | None = None,
    ) -> PyVocabulary:
        """Builds from dense id-ordered token bytes; `None` entries are skipped."""
    @staticmethod
    def from_tokenizer_json(
        tokenizer_json: str, eos_token_id: int, logits_vocab_size: int | None = None
    ) -> PyVocabulary:
        """Builds from serialized fast-tokenizer JSON (no network); reuses `from_pretrained`'s decode pipeline.
        """
    def eos_token_id(self) -> int:
        """The EOS token id (a side value, never a mask bit)."""
    def len(self) -> int:
        """The number of stored ordinary token ids plus one for EOS (NOT the mask width)."""
    def mask_vocab_size(self) -> int:
        """The mask width this handle serves: `logits_vocab_size` if given at construction, else
        inferred as `max(largest token id, EOS id) + 1`.
        """
    def is_empty(self) -> bool:
        """True when no ordinary tokens are present (EOS is not counted)."""
    def fingerprint(self) -> bytes:
        """The deterministic 32-byte content fingerprint, equal for the same tokens in any order."""
    def prepare(self, bind_mode: str = "byte_trie") -> None:
        """Prewarms the shared trie for this vocabulary and bind mode."""
    def artifact_cache_stats(self) -> tuple[int, int, int, int, int, int]:
        """Returns this vocabulary's cache retention and traffic counters."""
    def clear_artifact_cache(self) -> None:
        """Drops this vocabulary's retained artifacts, releasing their bytes."""


@final
class PyMaskTableView:
    """Read-only zero-copy view of a packed table. It holds its own reference to the artifact, which
    keeps the buffer alive.
    """

    @property
    def row_count(self) -> int:
        """The number of mask rows (states) the table covers."""
    @property
    def words_per_row(self) -> int:
        """Packed 32-bit words per row (`ceil(vocab_size / 32)`)."""
    @property
    def bytes_per_row(self) -> int:
        """Bytes per row (`4 * words_per_row`) - the stride to slice the exported buffer by."""
    # The buffer protocol: `memoryview(view)` is the packed table, read-only (a Python-level
    # `__buffer__` exists from 3.12 on, PEP 688).
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...


@final
class PyStructuredMatcher:
    """A mutable, per-sequence matcher for schemas whose IR contains an `OpenObject`, which the
    byte-DFA compiler cannot fold into one anchored automaton; see `PySchemaIR.requires_structured_backend()`.
    """

    def __new__(cls, ir: PySchemaIR, vocabulary: PyVocabulary) -> PyStructuredMatcher: ...
    def reset(self) -> None:
        """Returns to the empty prefix (a fresh matcher over the same IR)."""
    def is_finished(self) -> bool:
        """Stopping now yields a complete, valid instance."""
    def is_dead(self) -> bool:
        """The position has reached a permanent dead end: neither accepting now nor extendable."""
    def eos_legal(self) -> bool:
        """EOS is legal exactly where the position accepts."""
    def mask_vocab_size(self) -> int:
        """The mask width this matcher's vocabulary serves."""
    def backend_name(self) -> str:
        """Runtime backend selected for this matcher."""
    def retained_plan_bytes(self) -> int: ...
    def retained_session_bytes(self) -> int:
        """Bytes currently retained by the mutable sequence state."""
    def peak_session_bytes(self) -> int:
        """Peak charged bytes observed by the mutable sequence state."""
    def compute_mask_into(self, out: Buffer) -> None:
        """Fills `out` (a caller-owned writable buffer: a `bytearray`, a `memoryview` or a numpy row of
        exactly `4 * ceil(mask_vocab_size / 32)` bytes) with the little-endian allowed-token mask at
        the current position.
        """
    def commit_token(self, token: int) -> bool:
        """Appends `token`'s bytes if that keeps the position accepting or extendable; returns whether
        it was applied. An unknown token id is always rejected, never a crash.
        """


@final
class Compiler:
    """The compile-bind-session facade: `Compiler` -> `SchemaProgram` -> `BoundSchema` ->
    `Session`. Wraps the engine's compile-bind-session interface directly; no routing logic lives here.
    """

    def __new__(
        cls,
        executable_cache_bytes: int | None = None,
        trie_cache_bytes: int | None = None,
        bind_policy: str | None = None,
    ) -> Compiler: ...
    @staticmethod
    def without_cache() -> Compiler:
        """A compiler that caches nothing; every compile is a fresh build."""
    def compile_json_schema(self, schema: str) -> SchemaProgram: ...
    def compile_json_schema_with_resources(
        self,
        schema: str,
        retrieval_uri: str | None = None,
        resources: dict[str, str] | None = None,
        max_document_bytes: int | None = None,
        max_total_input_bytes: int | None = None,
    ) -> SchemaProgram: ...
    def cache_stats(self) -> tuple[int, int, int, int, int, int]:
        """`(hits, misses, evictions, oversized_bypasses, entries, bytes)`."""
    def clear_caches(self) -> None: ...


@final
class SchemaProgram:
    """A compiled schema, vocabulary-independent and reusable across every vocabulary that needs it.
    """

    def bind(self, vocabulary: CompiledVocabulary) -> BoundSchema: ...


@final
class CompiledVocabulary:
    """A prepared, reusable vocabulary; build once and reuse across binds."""

    @staticmethod
    def from_vocabulary(vocabulary: PyVocabulary) -> CompiledVocabulary:
        """Wraps an existing `PyVocabulary`'s already-canonicalized handle; no rebuild."""
    def token_bytes(self, token_id: int) -> bytes | None: ...
    def mask_vocab_size(self) -> int: ...
    def eos_token_id(self) -> int: ...


@final
class BoundSchema:
    """A schema bound to one vocabulary; start as many independent sessions from it as needed."""

    def start_session(self) -> Session: ...
    def mask_word_count(self) -> int: ...
    def mask_vocab_size(self) -> int: ...
    def eos_token_id(self) -> int: ...


@final
class Session:
    """One generation sequence's mutable state. Never shared between concurrent sequences."""

    def write_mask(self, out: Buffer) -> None:
        """Fills `out` (a writable buffer of exactly `4 * mask_word_count()` bytes: a `bytearray`, a
        `memoryview`, a numpy `int32`/`uint32` row such as `bitmask[i]`) with the packed mask; no
        per-call heap allocation after warm-up.
        """
    def advance(self, token_id: int) -> None: ...
    def reset(self) -> None: ...
    def is_accepting(self) -> bool: ...
    def is_dead(self) -> bool: ...
    def is_stopped(self) -> bool: ...
    def mask_word_count(self) -> int: ...
    def mask_vocab_size(self) -> int: ...
    def eos_token_id(self) -> int: ...


class VelquarixError(Exception):
    """A VelQuarix error. `args` is always the 7-tuple `(code, stage, pointer, keyword, observed, message, limit)`; every field but `code`, `stage`, and `message` may be `None`. `code` is the stable machine contract; `message` is advisory text.
    """

    args: tuple[str, str, str | None, str | None, str | None, str, str | None]


def schema_to_ir(schema: str, assume_closed: bool = False) -> PySchemaIR:
    """Builds a frozen typed IR from JSON Schema text. A malformed schema raises `VelquarixError`;
    an unsupported schema returns an IR whose `diagnostics()` are non-empty (it will not compile).
    """


def schema_to_ir_with_resources(
    schema: str,
    retrieval_uri: str | None = None,
    resources: dict[str, str] | None = None,
    assume_closed: bool = False,
    max_document_bytes: int | None = None,
    max_total_input_bytes: int | None = None,
) -> PySchemaIR:
    """Builds one frozen IR from a root schema and already-supplied in-memory schema resources."""


def schema_to_ir_with_external_refs(
    schema: str, resolver: dict[str, str], assume_closed: bool = False
) -> PySchemaIR:
    """Compatibility spelling for an absolute-URI resolver map with no root retrieval URI."""


def regex_ir(regex: str) -> PySchemaIR:
    """Builds a frozen typed IR from a bare regex string (the migration shim)."""


def ir_from_wire(bytes: _WireBytes) -> PySchemaIR:
    """Decodes validated VQIR bytes back into a frozen typed IR. Fails closed on any tampering."""


def compile_ir(
    ir_wire: _WireBytes,
    eos_token_id: int,
    tokens: _TokenList,
    bind_mode: str = "byte_trie",
    logits_vocab_size: int | None = None,
) -> PyIndex:
    """Compiles a typed IR into a `PyIndex`. Byte-DFA only: prefer `Compiler.compile_json_schema(...).bind(...)`.
    """


def compile_json_schema(
    schema: str,
    eos_token_id: int,
    tokens: _TokenList,
    assume_closed: bool = False,
    bind_mode: str = "byte_trie",
    logits_vocab_size: int | None = None,
) -> PyIndex:
    """Compiles JSON Schema text into a `PyIndex`. Byte-DFA only: prefer `Compiler.compile_json_schema(...).bind(...)`.
    """


def compile_json_schema_with_vocabulary(
    vocabulary: PyVocabulary, schema: str, assume_closed: bool = False, bind_mode: str = "byte_trie"
) -> PyIndex:
    """Compiles with an existing vocabulary. Byte-DFA only: prefer `Compiler.compile_json_schema(...).bind(...)`.
    """


def compile_ir_with_vocabulary(
    vocabulary: PyVocabulary, ir_wire: _WireBytes, bind_mode: str = "byte_trie"
) -> PyIndex:
    """Compiles validated VQIR with an existing vocabulary and both cache tiers."""


def executable_cache_stats() -> tuple[int, int, int, int, int, int]:
    """Process-wide executable-cache stats: (hits, misses, evictions, oversized_bypasses, entries, bytes).
    """


def clear_executable_cache() -> None:
    """Drops every cached executable from the process-wide cache, releasing their retained bytes."""


def trie_cache_stats() -> tuple[int, int, int, int, int, int]:
    """Returns shared trie cache retention and lifetime traffic counters."""


def configure_vocab_build_budget(max_concurrent: int, byte_budget: int) -> None:
    """Configures packed-build concurrency and memory before first use."""


def configure_vocab_serving_budget(max_concurrent: int, byte_budget: int) -> None:
    """Sets the shared lazy-serving memory gate's `(max_concurrent, byte_budget)` before the first
    `byte_trie_lazy` query. Same contract as `configure_vocab_build_budget`.
    """


def vocab_build_budget_stats() -> tuple[int, int, int, int]:
    """`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared packed-build memory gate.
    """


def vocab_serving_budget_stats() -> tuple[int, int, int, int]:
    """`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared lazy-serving memory gate.
    """


def configure_automaton_build_budget(max_concurrent: int, byte_budget: int) -> None:
    """Sets the shared automaton (regex/DFA) memory gate's `(max_concurrent, byte_budget)`."""


def automaton_build_budget_stats() -> tuple[int, int, int, int]:
    """`(active_bytes, peak_bytes, peak_concurrent, rejected)` for the shared automaton memory gate.
    """
