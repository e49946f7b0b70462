"""The research package's back end: its library, its market-data reader and its service."""

# The version of the library database that this package's migrations create.
SCHEMA_VERSION = 1
