#!/usr/bin/env python3
"""scripts/check-whole-reads on small pieces of code: each uncounted whole
read of a network answer or of curl's output is reported on its line, and
the counted readers, a prefix read, comments and curl runs that count their
output are left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-whole-reads"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_whole_reads")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "auto body = stream.read_capped(kLimit);": "read_capped",
    "auto body = stream->read_capped(limit, deadline);": "read_capped",
    "auto body = response . read_all();": "read_all",
    "auto read = response.read_capped_into(buffer, kMax);": "read_capped_into",
    "auto answer = net::exchange(client, request, {}, kLimit);": "net::exchange",
    "auto answer = kit::exchange(*client, request, kMax);": "kit::exchange",
    "auto bytes = net::read_curl_response_file(path, limit);": "read_curl_response_file",
    "auto bytes = read_curl_response_file(path, limit);": "read_curl_response_file",
}

LEFT_ALONE = [
    "auto body = net::read_counted(stream, limit, 3, nullptr, share, stop);",
    "auto answer = net::exchange_counted(client, request, cancel, kMax, nullptr);",
    "auto answer = kit::exchange_task_answer(client, request, cancel);",
    "auto bytes = net::read_curl_response_file_counted(path, limit, 3, nullptr, share, stop);",
    "auto head = response.read_prefix(kMaxErrorBodyBytes);",
    "// stream.read_capped(limit) would hold it whole",
    "/* net::exchange(client, request, {}, 1) */",
    "HttpResult<std::string> read_capped(std::uint64_t limit);",
]


class CheckWholeReads(unittest.TestCase):
    def test_each_uncounted_read_is_refused_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [(2, what)])

    def test_counted_readers_and_prefixes_pass(self):
        for code in LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n"), [])

    def test_a_curl_run_must_count_its_standard_output(self):
        uncounted = "net::CurlRunRequest request;\nauto ran = net::run_curl(request);\nparse(ran->stdout_bytes);\n"
        self.assertEqual(CHECK.faults(uncounted), [(3, "curl's stdout_bytes")])
        counted = "request.stdout_room = counted.room();\nauto ran = net::run_curl(request);\nparse(ran->stdout_bytes);\n"
        self.assertEqual(CHECK.faults(counted), [])
        # A child that is no curl run is not this check's concern.
        self.assertEqual(CHECK.faults("auto run = process::run(options);\nuse(run->stdout_bytes);\n"), [])

    def test_the_tree_passes(self):
        self.assertEqual(CHECK.main(), 0)


if __name__ == "__main__":
    unittest.main()
