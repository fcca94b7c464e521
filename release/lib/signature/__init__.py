"""The signature judge, by topic: der (reader and encoder), profile (the
field tables), engine (their one reader), algorithms (the one table of
digests, keys and signature algorithms), oids (object identifiers), cms
(the signature and its token as read), pe (layout and digest),
certificates (and names), policy (the judge), authenticode (its command
line) and publisher (whether the signer is the named publisher)."""
