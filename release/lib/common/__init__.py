"""What every room reads: data (the rules file, rules.json, and its
limits and reason templates), verdicts (the verdict words and exit codes),
text (shown), cli (the option reader) and release_lib.sh (the shell's
helpers)."""
