#!/usr/bin/env python3
"""scripts/check-waits on small pieces of code: each wait of the standard
library is reported on its line; includes, comments, texts and names of our
own that read like one are left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-waits"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_waits")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "std::condition_variable wake;": "std::condition_variable",
    "std::condition_variable_any wake;": "std::condition_variable_any",
    "std::future<int> done = p.get_future();": "std::future",
    "std::shared_future<void> done;": "std::shared_future",
    "auto f = std::async(std::launch::async, work);": "std::async",
    "std::this_thread::sleep_for(std::chrono::seconds(1));": "std::this_thread::sleep_for",
    "this_thread::sleep_until(t);": "this_thread::sleep_until",
    "std::counting_semaphore<4> slots(4);": "std::counting_semaphore",
    "std::latch ready(2);": "std::latch",
    "::usleep(1000);": "::usleep",
    "nanosleep(&ts, nullptr);": "nanosleep",
    "pthread_cond_wait(&c, &m);": "pthread_cond_wait",
}

LEFT_ALONE = [
    "#include <condition_variable>",
    "#include <future>",
    "// std::condition_variable would block a carrier",
    'log("std::this_thread::sleep_for is refused");',
    "catch (const std::future_error&) {}",
    "base::WaitCondition wake;",
    "base::pause_for(std::chrono::milliseconds(5));",
    "state.future = 3;",
    "bool latch = true;",
    "my::future<int> f;",
]


class CheckWaits(unittest.TestCase):
    def test_each_standard_wait_is_refused_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [(2, what)])

    def test_names_that_only_read_like_a_wait_are_left_alone(self):
        for code in LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n"), [])

    def test_a_block_comment_keeps_the_line_count(self):
        self.assertEqual(CHECK.faults("/* a\nb */\nstd::latch l(1);\n"), [(3, "std::latch")])


if __name__ == "__main__":
    unittest.main()
