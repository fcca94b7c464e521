"""The signature judge, by topic: der (reader and encoder), pe (layout and
digest), certificates (and names), algorithms (the one table of keys and
digests), cms (the signature's structures and the token), policy (the
judge), verdicts, text (shown) and data (namespace, limits)."""
