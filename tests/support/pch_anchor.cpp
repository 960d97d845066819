// Builds the test programs' precompiled header with their compile flags; it tests nothing.
