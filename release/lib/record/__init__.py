"""The records beside a program: its build record, BUILDINFO (buildinfo),
SHA256SUMS and the files published with it (downloads), and a commit's
files as its record names them (commit_files)."""
