"""The fixture's own shared state: what many tests and threads use at once
must hold when they start together on a cold cache."""

import concurrent.futures
import os
import tempfile
import unittest

from release_fixture import compile_cache


class CompileCache(unittest.TestCase):
    def test_threads_starting_together_on_a_cold_cache_all_get_the_launcher(self):
        for attempt in range(20):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as cache:
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    made = list(pool.map(lambda _: compile_cache.compile_launcher(cache),
                                         range(8)))
                launcher = made[0]["CMAKE_CXX_COMPILER_LAUNCHER"]
                self.assertTrue(all(m == made[0] for m in made), made)
                self.assertTrue(os.access(launcher, os.X_OK), launcher)
                self.assertEqual(os.listdir(cache), ["launch"])


if __name__ == "__main__":
    unittest.main()
