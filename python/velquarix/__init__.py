"""velquarix: structured-output constraint engine for language-model decoding.

Everything public comes from the compiled extension module ``velquarix._native``.
"""

from velquarix import _native
from velquarix._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
